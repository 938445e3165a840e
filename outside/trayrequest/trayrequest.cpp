// trayrequest CODE PAYLOAD: hands the running accelerator's tray one request, as a browser
// add-in would: WM_COPYDATA to the window "rvmorvex" with CODE as its number and PAYLOAD with its
// NUL as its data, in the system code page as the tray reads it. Prints the window's answer; exit code 0 when
// it answered, 1 when no tray window was found, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/command_line_text.h"
#include "platform/message.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trayrequest CODE PAYLOAD\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long code = std::strtoul(argv[1], &end, 10);
  if (!*argv[1] || *end) {
    std::fprintf(stderr, "trayrequest: CODE must be a number\n");
    return 2;
  }
  plat::HWND tray = plat::FindWindow("rvmorvex", "rvmorvex");
  if (!tray) {
    std::puts("no tray window");
    return 1;
  }
  std::string payload = plat::CommandLineToSystemCodePage(argv[2]);
  plat::COPYDATASTRUCT cds;
  cds.dwData = code;
  cds.cbData = static_cast<plat::DWORD>(payload.size() + 1);
  cds.lpData = payload.data();
  long long answer = plat::SendMessage(tray, plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds));
  std::printf("answer %lld\n", answer);
  return 0;
}
