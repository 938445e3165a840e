/*
 * Decides from position, playable end and download rate whether an item waits, and formats the
 * bar's texts. DecideBuffering keeps no state: the caller passes in whether it is already
 * buffering, and that picks the threshold.
 */
#include "wavelumen/buffering_rule.h"

#include <cstdio>

namespace wavelumen {

uint32_t LeadSeconds(PlayerKind kind) {
  switch (kind) {
    case 1:
      return 25;
    case 4:
      return 60;
    default:
      return 30;
  }
}

uint32_t ExtraSeconds(uint32_t rate) {
  if (rate < 60000) return 10;
  if (rate < 100000) return 5;
  return 0;
}

BufferingDecision DecideBuffering(const BufferingInput& in) {
  const uint32_t lead = LeadSeconds(in.kind);
  const uint32_t full = lead + ExtraSeconds(in.rate);
  // Two thresholds keep playback from flickering around one limit: kind 4 at rate 50000 starts
  // buffering below 60 seconds ahead and resumes at 70.
  const uint32_t threshold = in.buffering ? full : lead;
  // A playable end behind the position counts as nothing ahead, so the unsigned subtraction below
  // cannot wrap.
  const uint32_t available = in.playable < in.position ? in.position : in.playable;
  BufferingDecision d;
  // Everything up to the last second is there: no more waiting, however close the position.
  const bool nearlyAll = in.duration > 0 && available >= in.duration - 1;
  if (!nearlyAll && uint64_t(available) < uint64_t(in.position) + threshold) {
    d.buffer = true;
    // Measured against the full reserve even when buffering just starts: 35 of 70 seconds gives
    // 50, and the result stays below 100.
    d.percent = uint32_t(uint64_t(available - in.position) * 100 / full);
  }
  return d;
}

namespace {
std::string Format(const char* fmt, uint32_t a, uint32_t b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}
}  // namespace

std::string ConnectingText(uint32_t rate) { return Format("连接中 (%u KB/S)", rate >> 10); }
std::string BufferingText(uint32_t percent, uint32_t rate) {
  return Format("缓冲: %u%% (%uKB/S)", percent, rate >> 10);
}
std::string PlayingText(uint32_t rate) {
  return rate < 1024 ? std::string("正在播放") : Format("正在播放 (%u KB/S)", rate >> 10);
}

std::string TimeText(uint32_t position, uint32_t duration) {
  char buf[64];
  // The duration alone picks the form for both times; exactly 3600 still prints as 60:00.
  if (duration <= 3600) {
    std::snprintf(buf, sizeof buf, "%02u:%02u / %02u:%02u", position / 60, position % 60, duration / 60,
                  duration % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u / %02u:%02u:%02u", position / 3600, position / 60 % 60,
                  position % 60, duration / 3600, duration / 60 % 60, duration % 60);
  }
  return buf;
}

}  // namespace wavelumen
