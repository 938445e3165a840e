// Brings the server link up against a server, prints the link notices as they come, and stops
// after the given number of seconds.
//   link_demo <server host> <port> [seconds]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"

namespace {

// Tells three kinds of frame apart: 2502 is reported as link up, 2501 as link down, and the rest
// by code and length.
class Printer : public CDispatchAgent {
 public:
  int handle_input(const char* frame, uint32_t length, void*) override {
    CCommFrame* f = CCommFrame::FromBytes(frame, length);
    if (f == nullptr) return 0;
    // Filled only from attribute 115 of a 2501 frame; a 2501 frame without that attribute is
    // printed as an ordinary frame.
    uint32_t reason = 0;
    if (f->GetCmdCode() == 2502) {
      unsigned long addr = 0;
      unsigned short port = 0;
      CCommLayProxy::instance()->GetMapAddr(addr, port);
      // Address and port are taken in network byte order: the address goes into s_addr unchanged,
      // and ntohs turns the port round for printing.
      in_addr a{};
      a.s_addr = static_cast<in_addr_t>(addr);
      std::printf("link up: server answered CONTACT, we are seen as %s:%u\n", inet_ntoa(a), ntohs(port));
    } else if (f->GetCmdCode() == 2501 && f->GetU32Attribute(115, reason)) {
      std::printf("link down: reason %u\n", reason);
    } else {
      std::printf("frame %u from the server, %u bytes\n", f->GetCmdCode(), f->GetFrameLen());
    }
    std::fflush(stdout);
    // The frame made by FromBytes belongs to this method, so each path past the null check must
    // reach this delete.
    delete f;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <server host> <port> [seconds]\n", argv[0]);
    return 2;
  }
  const unsigned short port = static_cast<unsigned short>(std::atoi(argv[2]));
  // atoi gives 0 for text that is not a number, and the wait then ends at once.
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  Printer printer;
  CCommLayProxy* layer = CCommLayProxy::instance();
  layer->RegisterHandlerRange(0, 65535, &printer);
  layer->AddServer(argv[1], port);
  layer->SetFirstConnServer(argv[1], port);
  if (layer->StartUp(true) != 1) {
    std::fprintf(stderr, "the communication layer did not start\n");
    return 1;
  }
  std::printf("communication layer started, contacting %s:%u over TCP\n", argv[1], port);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before Shutdown, so that the message and the exit status (0 or 1) tell how the link stood
  // at the end of the wait.
  const bool contacted = layer->IsContacted();
  layer->Shutdown();
  // The layer was given a pointer to a local of main, which must not stay registered once main
  // returns.
  layer->UnRegisterHandler(&printer);
  std::printf("communication layer stopped (%s)\n", contacted ? "link was up" : "link never came up");
  return contacted ? 0 : 1;
}
