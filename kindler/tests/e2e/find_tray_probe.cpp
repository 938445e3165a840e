// Looks for the tray window the way another process would and hands it a PlayLink; prints
// "found <answer>" or "missing".
#include <cstdio>
#include <string>

#include "platform/message.h"

int main(int argc, char** argv) {
  plat::HWND tray = plat::FindWindow("rvmorvex", "rvmorvex");
  if (!tray) {
    std::puts("missing");
    return 0;
  }
  std::string payload = argc > 1 ? argv[1] : "probe|probe";
  plat::COPYDATASTRUCT cds;
  cds.dwData = 9;
  cds.cbData = static_cast<plat::DWORD>(payload.size() + 1);
  cds.lpData = payload.data();
  long long answer = plat::SendMessage(tray, plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds));
  std::printf("found %lld\n", answer);
  return 0;
}
