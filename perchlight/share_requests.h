#pragma once
// Requests that share folders and files with the peer network, stop sharing a folder, prune the
// list or put a file's share link on the clipboard; and the hand-over of every share to the
// engine each time it comes online. Shares reach the engine only through its queued entry.
#include <string>
#include <string_view>
#include <vector>

#include "perchlight/engine_link.h"
#include "perchlight/tray_requests.h"

namespace perchlight {

inline constexpr size_t kFileListRecordSize = 26025, kFileListSlots = 100, kFileListSlotSize = 260;
inline constexpr size_t kMostFilesWalked = 10000;

// Every file under the folder at any depth, in listing order, links not followed, at most
// kMostFilesWalked; paths in the form the folder was given.
std::vector<std::string> CollectFiles(std::string_view folder);
// The list record of up to 100 paths.
std::vector<uint8_t> FileListRecord(const std::vector<std::string>& paths, size_t from);

// The link's name: the safe characters stay, every other byte is "%XX".
std::string EncodeLinkName(std::string_view name);
// The clipboard text for a shared file: the name, a line break, the web link.
std::string ShareLinkText(std::string_view name, uint32_t length, std::string_view infoHash);

// The Desktop.ini text that marks a folder as shared.
std::string DesktopIniText(std::string_view iconProgram);
// Writes the marker; one of the user's own is left alone. True when written.
bool WriteShareMarker(std::string_view folder, std::string_view iconProgram);
// Removes our marker (never a Desktop.ini of the user's). True when removed.
bool RemoveShareMarker(std::string_view folder, std::string_view iconProgram);

// Requests 4-8, 15 and 17; a line for the log.
std::string ExecuteShareRequest(uint32_t code, std::string_view path, const EngineLink& engine,
                                TrayServices& services);
// Hands the default save folder and every listed share to the engine; 0 when done.
int ReshareAll(const EngineLink& engine, TrayServices& services);

}  // namespace perchlight
