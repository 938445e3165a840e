#pragma once
// The node client's receiver of unsolicited frames: hands each one to the client.
#include "lanyard/Dispatcher.h"

class CNodeClient;

class CNodeDispatchAgent : public CDispatchAgent {
 public:
  explicit CNodeDispatchAgent(CNodeClient& client) : client_(client) {}
  int handle_input(const char* frame, uint32_t length, void* context) override;

 private:
  CNodeClient& client_;
};
