#include "IMCommon/Utility.h"

int SetRegDword(plat::HKEY root, const char* keyPath, const char* valueName, int value) {
  char key[1024];
  char name[1024];
  const char* keyText = CopyIfFits(keyPath, key, sizeof key);
  const char* nameText = CopyIfFits(valueName, name, sizeof name);

  plat::HKEY opened = nullptr;
  if (plat::RegCreateKeyEx(root, keyText, plat::REG_OPTION_NON_VOLATILE, plat::KEY_ALL_ACCESS, &opened) !=
      ERROR_SUCCESS)
    return -10;
  uint8_t data[4];
  const auto v = static_cast<uint32_t>(value);
  // REG_DWORD is stored in the machine's order, low byte first.
  data[0] = static_cast<uint8_t>(v);
  data[1] = static_cast<uint8_t>(v >> 8);
  data[2] = static_cast<uint8_t>(v >> 16);
  data[3] = static_cast<uint8_t>(v >> 24);
  const bool set = plat::RegSetValueEx(opened, nameText, plat::REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
  plat::RegCloseKey(opened);
  return set ? value : -20;
}
