// Run by the build: registers the reader's Flash host, as an installer would; the reader
// looks for this key at start and warns when it is missing. An existing key is left alone.
#include <cstdio>

#include "nuvel/reader/flash_key.h"
#include "platform/registry.h"

int main() {
  plat::HKEY key = nullptr;
  if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kFlashKey, 0, plat::KEY_ALL_ACCESS, &key, nullptr) !=
      ERROR_SUCCESS) {
    std::fprintf(stderr, "register_flash: the key could not be written\n");
    return 1;
  }
  plat::RegCloseKey(key);
  return 0;
}
