#pragma once
// Small helpers and the process-wide values that the whole engine shares.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hawser/engine_records.h"

namespace hawser {

constexpr int kClientVersion = 222;
constexpr uint16_t kTrackerPortHost = 8080;
// Names of the engine's own tracker and rendezvous service; URLs naming them map to the
// tracker address without a lookup.
constexpr const char* kTrackerHostName = "tracker.rivlo.net";
constexpr const char* kRendezvousHostName = "rdv.rivlo.net";
// The product's web site: the tray's about and browse pages and share links live there.
constexpr const char* kWebHostName = "www.rivlo.net";
// Used when the tracker name does not resolve and the settings file has no address.
constexpr const char* kFallbackTrackerAddress = "203.0.113.10";

// Process-wide values, set by `init` unless said otherwise.
struct EngineValues {
  std::atomic<uint32_t> localIPv4{0};       // network order
  std::mutex textLock;                      // guards the strings below after start-up
  std::string peerId;                       // 20 characters
  std::atomic<uint32_t> trackerAddress{0};  // network order
  std::atomic<uint16_t> trackerPort{0};     // network order, set by init; a redirect moves it
  std::string libraryFolder;                // ends with '/'
  std::string dataFolder, downloadFolder, tempFolder;
  int winMajor = 0, winMinor = 0, servicePack = 0;
  std::atomic<uint32_t> taskCounter{0};
  std::atomic<ResponseCallback> callback{nullptr};
  std::atomic<int> loginFlag{0};        // 1 while logged in to the rendezvous server
  std::atomic<uint32_t> publicIPv4{0};  // as the rendezvous server sees us, network order
  std::atomic<uint16_t> publicPort{0};  // network order
  std::atomic<int> natType{-1};
  std::atomic<uint16_t> listenPort{0};  // host order
  std::atomic<uint32_t> uploadLimit{40960};
  std::atomic<uint32_t> downloadLimit{0};
  std::atomic<uint32_t> firewallWord{0};  // word 1 of EngineConfig
};
EngineValues& Engine();

// Next task number: 1, 2, 3 ... never reused while the library is loaded.
uint32_t NextTaskNumber();

// Hands a record to the host's callback when one is installed. Never lets an exception out.
void DeliverResponse(const uint8_t* record);
// Tells the user something without waiting for anyone: a log line and a notice record to the
// host. Caption and text are UTF-8 here and reach the host in the system code page.
void NotifyHost(uint32_t taskNumber, uint32_t icon, std::string_view caption, std::string_view text);
// How many notices this thread has handed over: a command learns whether its work told the user.
uint32_t NoticesFromThisThread();

// Host name to its first IPv4 address, through the platform's resolver (which tests replace).
bool ResolveHostIPv4(const std::string& host, uint32_t* addrNetOrder);
// Installs a resolver in the platform for every library of the process (tests); nullptr restores
// the system's.
using HostResolver = bool (*)(const std::string& host, uint32_t* addrNetOrder);
void SetHostResolver(HostResolver r);

// The first address that is not private, else the first; 0 for none.
uint32_t PickLocalIPv4(const std::vector<uint32_t>& addrsNetOrder);
int FindLocalIPv4();
bool IsPrivateAddress(uint32_t addrNetOrder);
std::string MakePeerId();
void LoadPeerId();
// The engine's peer id, 20 bytes ('0' filled when shorter).
std::string EnginePeerId();
// Host and port of an http, ftp or udp URL (the scheme only at its start), without a lookup.
int SplitUrl(std::string_view url, std::string* host, uint16_t* portNetOrder);
// The engine's own server names and dotted addresses, which need no lookup.
bool AddressWithoutLookup(const std::string& host, uint32_t* addrNetOrder);
// SplitUrl and the host's address, looked up when it needs one (this may block).
int ParseUrl(std::string_view url, uint32_t* addrNetOrder, uint16_t* portNetOrder);
// One hexadecimal digit's value (either case), -1 for any other character.
int HexValue(char c);
void HexToHash(std::string_view text, uint8_t out[20]);
std::string HashToHex(const uint8_t hash[20]);
bool IsHexHash(std::string_view text);  // exactly 40 hexadecimal digits
void EscapeBytes(const uint8_t* bytes, size_t count, std::string* out, size_t* length);
// Milliseconds from `earlier` to `later` (0 for now), across a wrap of the 32-bit counter.
uint32_t TickDiff(uint32_t earlier, uint32_t later = 0);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
std::string FileNameOf(const std::string& path);
std::string ByteToBits(uint8_t byte);
void FormatSystemError(int code, std::string* text);
// zlib decompression into a buffer six times the input; empty optional-like result on error.
bool InflateMessage(const uint8_t* data, size_t length, std::vector<uint8_t>* out);
bool IsLoggedIn();

// Path helpers for the engine's own folders and the texts hosts send. Host texts may use '\\'.
// Paths and names are in the system code page: they are walked a character at a time, since the
// second byte of a double-byte character may be '\\' (or a letter, never folded).
bool EndsWithSeparator(std::string_view path);
// Offset of the last '/' or '\\' that separates, npos for none.
size_t LastSeparator(std::string_view path);
std::string LastPathComponent(std::string_view path);
// The folder part with its final separator; empty when the path has none.
std::string FolderOf(std::string_view path);
// The elements between separators, empty ones left out.
std::vector<std::string_view> PathElements(std::string_view path);
// True for one plain file name: not empty, ".", "..", and without a separator, ':' or NUL.
bool IsPlainName(std::string_view name);
std::string NativePath(std::string_view path);  // '\\' becomes '/'
// The one spelling of a path in the engine's files and the paths it builds: Windows form, '\\'
// between elements, a run of separators written once. Hosts and records written before may
// use '/', or both.
std::string EnginePath(std::string_view path);
// A path as the platform writes it, for what a user reads: '/' between elements, a run of
// separators written once, whatever spelling a record kept.
std::string ShownPath(std::string_view path);
// Whether two paths name one file: the same elements without regard to case or to the
// separators they were written with.
bool SamePath(std::string_view a, std::string_view b);
bool PathStartsWith(std::string_view path, std::string_view prefix);
// `name` after `folder`, the whole in the separator the folder ends with ('\\' for none), each
// written once.
std::string JoinPath(std::string_view folder, std::string_view name);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace hawser

namespace hawser {
// The engine's log file ("hawser.log" in the Data folder, set at start-up); empty: none.
constexpr const char* kEngineLogName = "hawser.log";
// `path` in the system code page, as the engine's folders are.
void SetEngineLogFile(const std::string& path);
// One line to the engine's log file and standard error, for events the host is not told of.
// The format and its texts are in the system code page, as the engine's names are; the line is
// written as UTF-8.
void EngineLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One diagnostic line to the engine's log file only: routine chatter that would drown what the
// host's own output says.
void EngineTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace hawser
