#pragma once
// Which files can be shared at all: the rule the engine applies before it hashes a file to seed
// it, here also for the tray, which tells the user why a file will never be shared.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace hawser {

// Extensions never shared; searched as a substring, so ".h", ".c" and ".t" match too.
constexpr std::string_view kShareSkipList =
    ".dll.rivlo.log.sys.bin.tmp.part.ocx.inf.pnf.ttf.ttc.h.cpp.lib.td.nfo.get.flying";
// A file this long or shorter is never shared; content is counted in 32 bits.
constexpr uint64_t kLongestUnshared = 65535, kLongestShared = UINT32_MAX;

enum class ShareRefusal { None, TooShort, TooLong, NoExtension, SkippedExtension };

// Whether a name's extension keeps its file from being shared (no extension counts).
inline ShareRefusal ExtensionRefusal(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return ShareRefusal::NoExtension;
  std::string ext(name.substr(dot, 7));
  if (ext.find('!') != std::string::npos) return ShareRefusal::SkippedExtension;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kShareSkipList.find(ext) == std::string_view::npos ? ShareRefusal::None
                                                            : ShareRefusal::SkippedExtension;
}

// Why a file of this name and length is never shared, or None.
inline ShareRefusal WhyNeverShared(std::string_view name, uint64_t length) {
  if (length <= kLongestUnshared) return ShareRefusal::TooShort;
  if (length > kLongestShared) return ShareRefusal::TooLong;
  return ExtensionRefusal(name);
}

}  // namespace hawser
