#pragma once
// The play list's outside ends: the open-file dialog's filter, and the two web links (the home
// page and the page about the current item) opened in the platform's browser.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wavelumen/wavelumen_ids.h"

namespace wavelumen {

inline constexpr const char* kOpenFileFilterText =
    "所有文件 "
    "(*.*)|*.mp3;*.wmv;*.wma;*.asf;*.rm;*.rmvb;*.mov;*.avi;*.mpg;*.mpeg;*.ra;*.ram;*.mpa;*.dat;*.mp4;"
    "*.mpv;*.mpga;*.mp2;*.mp1;*.m1v;*.swf;*.3gp||";
// The filter in the toolkit's form, its patterns matching without regard to case
// ("*.mp3" -> "*.[mM][pP]3"), UTF-8.
std::string OpenFileFilter();

// Links never grow past this; a longer one is not opened.
inline constexpr std::size_t kMaxLinkBytes = 2048;
inline constexpr std::size_t kMaxHomeUrlBytes = 260;

// HKLM\SOFTWARE\rivlo\http\homeurl. None when the key does not open; an empty text when the
// value is missing, not a text, too long, or not an http or https address.
std::optional<std::string> ReadHomeUrl();
bool IsWebAddress(std::string_view url);

// Bytes outside the unreserved set as %XX: names come as GBK and may hold '&', '#' and blanks.
std::string PercentEncode(std::string_view bytes);

// The search name of a local item: its path without the extension (from the last '.') and
// without its folders (up to the last '\' or '/'); empty for a path without '.'.
std::string LocalSearchName(std::string_view path);

struct InfoLinkItem {
  PlayerKind kind = kKindNone;
  std::string name;  // play-while-downloading: the engine's item name (GBK)
  uint32_t size = 0;
  std::string infoHash;
  std::string path;  // local: the file played
};
// The page about an item under `base`; none for kind 13 and for a link past kMaxLinkBytes.
std::optional<std::string> InfoLink(const std::string& base, const InfoLinkItem& item);

// How the links reach the browser: the platform's ShellExecute, replaced by tests.
using ShellOpenFn =
    std::function<intptr_t(std::string_view verb, std::string_view file, std::string_view parameters,
                           std::string_view directory, int show)>;
void SetShellOpen(ShellOpenFn open);

// The home page in the browser; false when there is none to open.
bool OpenHomePage();
// The link of the current item in the browser; false when none was opened.
bool OpenInfoLink(const InfoLinkItem& item);

}  // namespace wavelumen
