/*
 * Reads the stored option texts into a line type and a limit choice, maps a choice to a
 * percentage, and scales the two rates of the line type by it. Each step turns input outside its
 * range into 0, so one result can go to the next without a check.
 */
#include "perchlight/speed_limits.h"

namespace perchlight {
namespace {

struct LineRate {
  uint32_t download, upload;
};
constexpr LineRate kLineRates[] = {
    {262144, 65536}, {131072, 131072}, {7168, 7168}, {13107200, 13107200}, {131072, 65536},
};
constexpr int kPercentOfChoice[] = {0, 20, 40, 60, 80, 0};

// A decimal number the way the stored texts are read: leading digits, anything after ignored;
// -1 when there are none.
int LeadingNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
  long v = 0;
  // Stops once v reaches 1000000, so v stays below 10000000 and fits an int however many digits
  // follow.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v < 1000000; ++i)
    v = v * 10 + (text[i] - '0');
  return negative ? -static_cast<int>(v) : static_cast<int>(v);
}

}  // namespace

int LineTypeFromText(std::string_view text) {
  int v = LeadingNumber(text);
  return v >= 0 && v <= 4 ? v : 0;
}

int LimitChoiceFromText(std::string_view text) {
  int v = LeadingNumber(text);
  return v >= 0 && v <= 5 ? v : 0;
}

int PercentOfChoice(int choice) { return choice >= 0 && choice <= 5 ? kPercentOfChoice[choice] : 0; }

RateLimits ComputeRateLimits(int percent, int lineType) {
  if (percent < 0 || percent > 100) percent = 0;
  if (lineType < 0 || lineType > 4) lineType = 0;
  const LineRate& rate = kLineRates[lineType];
  RateLimits limits;
  // 20 % of line type 0 gives 20 * 65536 / 100 = 13107 up and 52428 down; the largest product, 100
  // * 13107200, still fits 32 bits.
  limits.upload = static_cast<uint32_t>(percent) * rate.upload / 100u;
  limits.download = static_cast<uint32_t>(percent) * rate.download / 100u;
  return limits;
}

}  // namespace perchlight
