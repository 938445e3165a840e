#pragma once
// Long-lived objects of the reader that start-up creates and shutdown frees, in their order,
// before their own code exists: each says it is missing and fails, so that start-up and
// shutdown already run in their final order.
#include <string>

#include "nuvel/reader/core_proxy.h"

// The update description (local copy and server copy).
class TShakeHandConfig {
 public:
  bool LoadFromFile(const std::string& fileName);
};

// Traces the reader's own events for the update check.
class TReaderTracer {};

// The group chat's receiver of platform events.
class TChatMessageHandler : public TAbsPlamFormHandler {};
