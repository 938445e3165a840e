#pragma once
// Whole-file reads and replacing writes of the publishing files. A write goes to a temporary
// file beside the target, is flushed to disk and renamed over it: a failure or a crash leaves
// the old file as it was, never a cut one.
#include <cstddef>
#include <string>

namespace publishing {

// Three blocks of at most 64 MiB and an annex area of at most 2 MiB, with their lengths.
inline constexpr std::size_t kMaxStoredFile = 3 * (64u << 20) + (2u << 20) + 20;

enum class ReadResult { Ok, Missing, TooLarge, Failed };
ReadResult ReadWholeFile(const std::string& nativePath, std::string& bytes, std::size_t maxBytes,
                         std::string& error);

// Readable and writable by the owner only: the files hold passwords in clear.
bool WriteFileReplacing(const std::string& nativePath, const std::string& bytes, std::string& error);

}  // namespace publishing
