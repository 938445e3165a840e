// register_controls: registers the player control, the media players it hosts and the web-install
// control from the program folder in the platform's class registry, where Showbox and a page host
// look them up by class; without them there is no control to create. The build runs it; for an installed copy
// it is the one command to run once. Exit code 0 when every module registered.
#include <cstdio>

#include "platform/com.h"
#include "platform/module.h"

int main() {
  int failed = 0;
  // The modules stay loaded to the end: what the media libraries below them make at load lives
  // as long as the process.
  for (const char* module : {"MediaPlayers.dll", "Wavelumen.dll", "Seedling.dll"}) {
    plat::HMODULE library = plat::LoadLibrary(module);
    const auto reg =
        library ? reinterpret_cast<plat::HRESULT (*)()>(plat::GetProcAddress(library, "DllRegisterServer"))
                : nullptr;
    if (!reg || reg() != plat::S_OK) {
      std::fprintf(stderr, "register_controls: %s not registered %s\n", module,
                   library ? "" : plat::GetModuleLoadError().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
