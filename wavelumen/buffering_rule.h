#pragma once
// When a play-while-downloading item pauses to buffer and when it goes on: buffering starts with
// less than the kind's lead ahead of the position and ends once lead plus a rate-dependent extra
// is ahead, so slow downloads build a larger reserve.
#include <cstdint>
#include <string>

#include "wavelumen/wavelumen_ids.h"

namespace wavelumen {

uint32_t LeadSeconds(PlayerKind kind);
uint32_t ExtraSeconds(uint32_t rate);

struct BufferingInput {
  PlayerKind kind = 0;
  uint32_t duration = 0;
  uint32_t position = 0;
  uint32_t playable = 0;
  uint32_t rate = 0;
  bool buffering = false;  // this control paused to buffer and has not resumed since
};

struct BufferingDecision {
  bool buffer = false;   // pause (or stay paused) and show the percentage
  uint32_t percent = 0;  // when buffering
};

BufferingDecision DecideBuffering(const BufferingInput& in);

// Status and time texts of the control bar.
std::string ConnectingText(uint32_t rate);
std::string BufferingText(uint32_t percent, uint32_t rate);
std::string PlayingText(uint32_t rate);
std::string TimeText(uint32_t position, uint32_t duration);

}  // namespace wavelumen
