/*
 * Writes one 32-bit number into the registry: bounded copies of both names, then the key is opened
 * or created, the value set and the key closed.
 */
#include "IMCommon/Utility.h"
#include "platform/byte_order.h"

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
  plat::PutLE32(data, v);
  // The outcome is kept so that the key is closed after a failed write too.
  const bool set = plat::RegSetValueEx(opened, nameText, plat::REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
  plat::RegCloseKey(opened);
  return set ? value : -20;
}
