#pragma once
// Downloads other processes ask for: by info-hash, by URL and from a metainfo file. Each asks the
// user where to save first, then hands the task to the engine and shows its progress dialog.
#include <string>
#include <string_view>

#include "perchlight/engine_link.h"
#include "perchlight/tray_requests.h"

namespace perchlight {

inline constexpr size_t kDecodedUrlMax = 1023;

// Percent-decoding, then UTF-8 to the system code page (bytes that are not UTF-8 stay).
std::string DecodeUrlText(std::string_view text);
// The URL a download fetches: an "http://" URL embedded after the start (or an "ftp://" one
// after a leading "http://"), cut before its first '&'; else the text itself.
std::string TransferUrlOf(std::string_view decoded);
// The characters after the last '/', '&', ':', '=' or '?'.
std::string UrlFileName(std::string_view url);
// The save dialog's pattern: "*." and the name's extension ("*" past 9 characters).
std::string SavePatternOf(std::string_view name);
// The overwrite question: the path broken before every 50th character, then the question.
std::string OverwriteQuestion(std::string_view path);
// The chosen path of a metainfo download without its extension.
std::string CutExtension(std::string_view path);
// Whether a text holds the product's web domain, ASCII case ignored.
bool MentionsWebDomain(std::string_view text);

// The save dialog with its overwrite question; false when nothing was chosen. With an
// info-hash the engine is asked first whether it has that task.
bool SaveAsDialog(const EngineLink& engine, TrayServices& services, std::string_view infoHash,
                  std::string_view name, std::string& chosen);

// Requests 10, 11 and 12; a line for the log.
std::string ExecuteDownloadRequest(uint32_t code, std::string_view payload, const EngineLink& engine,
                                   TrayServices& services);

}  // namespace perchlight
