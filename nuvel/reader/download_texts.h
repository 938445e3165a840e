#pragma once
// What the download progress dialog says, in English or Chinese (UTF-8). Byte counts, percent,
// speed and time left are computed in 64 bits.
#include <cstdint>
#include <string>

// The dialog's status line when it opens: sizes so far, or that the server is being reached.
std::string ReadyStatusText(bool english, int64_t total, int64_t done);
// When the first progress arrives.
std::string StartStatusText(bool english, int64_t total);
// On further progress: the status line (empty while the total is unknown) and the speed label.
struct TDowningTexts {
  std::string status;
  std::string speed;
};
TDowningTexts DowningTexts(bool english, int64_t total, int64_t done, uint64_t elapsedMs);
// The update dialog's texts while a module downloads: sizes and percent, then the speed in KB
// per second and the seconds left, from the milliseconds since the download began.
TDowningTexts UpdateProgressTexts(bool english, int percent, int64_t done, int64_t total, uint64_t elapsedMs);
// The dialog's paper label: page and count, for newspapers (content kind 1) in "版".
std::string PaperLabelText(bool english, int contentKind, const std::string& name, const std::string& issue,
                           int paperId, int partId, int partCount);
// A number as "#.00" formats it: two decimals, no leading zero (".50").
std::string FormatHashDot00(double value);
