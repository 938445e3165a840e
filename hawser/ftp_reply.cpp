/*
 * Turns single reply lines into numbers, testing each character before it is used, so a malformed
 * line gives 0, an invalid length or no port.
 */
#include "hawser/ftp_reply.h"

namespace hawser {

int FtpReplyCode(std::string_view line) {
  if (line.size() < 4 || line[3] != ' ') return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

ContentLength FtpSizeReply(std::string_view line) {
  if (FtpReplyCode(line) != 213) return {LengthResult::Invalid, 0};
  return ReadDecimalLength(line.substr(4));
}

std::optional<uint16_t> PasvPort(std::string_view line) {
  size_t open = line.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  uint32_t numbers[6];
  size_t i = open + 1;
  for (int k = 0; k < 6; ++k) {
    while (i < line.size() && line[i] == ' ') ++i;
    uint32_t v = 0;
    size_t digits = 0;
    // Four digits at most keep v below 10000, so it cannot overflow; 256 is still read whole and
    // then refused.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 4) {
      v = v * 10 + static_cast<uint32_t>(line[i++] - '0');
      ++digits;
    }
    if (digits == 0 || v > 255) return std::nullopt;
    numbers[k] = v;
    if (k < 5) {
      if (i >= line.size() || line[i] != ',') return std::nullopt;
      ++i;
    }
  }
  // The high byte comes first: a reply whose last two numbers are 19,137 gives 19 * 256 + 137 =
  // 5001.
  uint16_t port = static_cast<uint16_t>(numbers[4] << 8 | numbers[5]);
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace hawser
