/*
 * Builds the lines shown by the download and update dialogs from byte counts and milliseconds,
 * keeping no state between calls. DowningTexts takes bytes per millisecond as its KB per second,
 * while UpdateProgressTexts counts 1024 bytes to the KB.
 */
#include "nuvel/reader/download_texts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// The issue appears in the label only for ids above this; 50000 itself goes without.
constexpr int kPastIssueIds = 50000;
constexpr int64_t kUnknownSecondsLeft = 40;

std::string N(int64_t v) { return std::to_string(v); }

// Rounds down, so 999 of 1000 is 99; an unknown total gives 0 instead of a division by zero.
int64_t Percent(int64_t total, int64_t done) { return total > 0 ? done * 100 / total : 0; }

}  // namespace

// 0.5 becomes ".50", -0.5 becomes "-.50" and 12.5 stays "12.50".
std::string FormatHashDot00(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string s = buf;
  if (s.rfind("0.", 0) == 0) s.erase(0, 1);
  if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
  return s;
}

std::string ReadyStatusText(bool english, int64_t total, int64_t done) {
  if (total <= 0) return english ? "Connecting to server...." : "正在连接服务器....";
  const std::string sizes =
      N(total / 1000) + "K 已下载:" + N(done / 1000) + "K " + N(Percent(total, done)) + "%";
  return (english ? "file size:" : "文件大小:") + sizes;
}

std::string StartStatusText(bool english, int64_t total) {
  return (english ? "file size:" : "开始下载 文件大小:") + N(total / 1024) + "K ";
}

TDowningTexts DowningTexts(bool english, int64_t total, int64_t done, uint64_t elapsedMs) {
  const double elapsed = static_cast<double>(elapsedMs == 0 ? 1 : elapsedMs);
  // Cut, not rounded, to two decimals: 12346 bytes in 1000 ms give 12.34. Below 0.01 the speed is
  // 0 and the fixed guess for the time left applies.
  const double speed = std::trunc(static_cast<double>(done) / elapsed * 100) / 100;
  // With 800000 bytes left at 100 bytes per ms this is 8 seconds, plus 1.
  const int64_t left = speed > 0 ? static_cast<int64_t>(static_cast<double>(total - done) / speed / 1000) + 1
                                 : kUnknownSecondsLeft;
  TDowningTexts t;
  t.speed = english ? "download speed:" + FormatHashDot00(speed) + "KB/s" + " time left:" + N(left) + "s"
                    : "下载速度:" + FormatHashDot00(speed) + "KB/秒" + " 估计剩余时间:" + N(left) + "秒";
  if (total >= 1) {
    const std::string kb = N(total / 1024), doneKb = N(done / 1024), pct = N(Percent(total, done));
    t.status = english ? " file size:" + kb + "KB downloaded:" + doneKb + "KB " + pct + "%"
                       : "文件大小:" + kb + "KB 已下载:" + doneKb + "KB " + pct + "%";
  }
  return t;
}

TDowningTexts UpdateProgressTexts(bool english, int percent, int64_t done, int64_t total,
                                  uint64_t elapsedMs) {
  double speed = 0;
  int64_t left = 0;
  if (elapsedMs > 0) {
    // The cap limits one factor of the product below.
    const auto elapsed = static_cast<int64_t>(std::min<uint64_t>(elapsedMs, INT32_MAX));
    speed = static_cast<double>(done) / 1024 / static_cast<double>(elapsed) * 1000;
    // Thousands of bytes left, times milliseconds, over bytes done gives seconds: 1000000 of
    // 3000000 bytes in 5000 ms leave 2000 * 5000 / 1000000 = 10.
    if (done < total)
      left = done > 0 ? (total - done) / 1000 * elapsed / done : (total - done) / 1000 * elapsed;
  }
  TDowningTexts t;
  const std::string sizes = N(total / 1024) + "K" + (english ? " downloaded " : " 已下载 ") + N(done / 1024) +
                            "K  " + N(percent) + "%";
  t.status = (english ? "File size: " : "文件大小: ") + sizes;
  t.speed = english ? "download speed:" + FormatHashDot00(speed) + "KB/s" + " time left:" + N(left) + "s"
                    : "下载速度:" + FormatHashDot00(speed) + "KB/秒 估计剩余时间:" + N(left) + "秒";
  return t;
}

std::string PaperLabelText(bool english, int contentKind, const std::string& name, const std::string& issue,
                           int paperId, int partId, int partCount) {
  if (english) return "page:" + N(partId) + " All:" + N(partCount);
  const char* unit = contentKind == 1 ? "版" : "页";
  const std::string pages = std::string(" 第") + N(partId) + unit + " 共" + N(partCount) + "版";
  return paperId > kPastIssueIds ? name + " " + issue + pages : name + " " + pages;
}
