#pragma once
// The speed-limit choices of the tray menu and the line rates they are a share of.
#include <cstdint>
#include <string_view>

namespace perchlight {

struct RateLimits {
  uint32_t upload = 0, download = 0;
};

// option\networktype as stored; a text that is not 0-4 is line type 0.
int LineTypeFromText(std::string_view text);
// option\networklimit as stored; a text that is not 0-5 is choice 0 (no limit).
int LimitChoiceFromText(std::string_view text);
// The percentage of a choice; automatic (5) applies as 0 %.
int PercentOfChoice(int choice);
// percent x line rate / 100 in unsigned 32-bit arithmetic; -1 and anything outside 0-100 as 0.
RateLimits ComputeRateLimits(int percent, int lineType);

}  // namespace perchlight
