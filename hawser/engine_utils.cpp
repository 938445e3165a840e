/*
 * Holds the process-wide values and the helpers built on them: host reports, the log, name lookup,
 * URL and path parsing, and the peer id. A notice for the host is converted to the system code
 * page, logged, packed into a record and passed to the installed callback. Log lines end in one
 * append routine guarded by its own lock, while the peer id is guarded by the text lock in the
 * shared values. LoadPeerId must run before the peer id or the tracker address means anything,
 * since both come from the settings file. The path helpers rest on one scan that steps over
 * double-byte characters, and comparisons first bring both paths to one spelling.
 */
#include "hawser/engine_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "hawser/settings_file.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace hawser {

// Built on first use, so code that runs during static initialisation can call it whatever order
// the source files are initialised in.
EngineValues& Engine() {
  static EngineValues values;  // released when the library unloads
  return values;
}

// fetch_add returns the value before the addition, so the first caller gets 1 and two threads
// never share a number until the 32-bit counter wraps.
uint32_t NextTaskNumber() { return Engine().taskCounter.fetch_add(1) + 1; }

void DeliverResponse(const uint8_t* record) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // replaces the callback in between.
  ResponseCallback cb = Engine().callback.load();
  if (!cb) return;  // no host listening: the report is dropped
  try {
    cb(record);
  } catch (...) {
  }
}

namespace {
// One counter per thread: a caller reads it before and after its work, and a difference means
// notices came from its own calls, not from another thread.
thread_local uint32_t t_noticesHandedOver = 0;
}  // namespace

uint32_t NoticesFromThisThread() { return t_noticesHandedOver; }

void NotifyHost(uint32_t taskNumber, uint32_t icon, std::string_view caption, std::string_view text) {
  // Counted before delivery, so a notice counts even when no callback is installed.
  ++t_noticesHandedOver;
  // Converted before logging because EngineLog expects code page text and turns it back into UTF-8
  // itself.
  const std::string gbkCaption = plat::Utf8ToGbkLossy(caption), gbkText = plat::Utf8ToGbkLossy(text);
  EngineLog("task %u: %s: %s", taskNumber, gbkCaption.c_str(), gbkText.c_str());
  // The record lives on this stack frame, so the callback has to copy whatever it wants to keep
  // after returning.
  uint8_t rec[notice::kSize];
  WriteNotice(rec, taskNumber, icon, gbkCaption, gbkText);
  DeliverResponse(rec);
}

namespace {

constexpr off_t kEngineLogLimit = 4 << 20;  // a longer log starts afresh

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}
// Read or change the returned string only while holding LogLock.
std::string& LogPath() {
  static std::string path;
  return path;
}

void AppendToLogFile(const char* line) {
  // Held from the size check to the close, so lines of two threads do not mix and no thread
  // truncates the file while another is writing.
  std::lock_guard<std::mutex> g(LogLock());
  const std::string& path = LogPath();
  if (path.empty()) return;
  struct stat st {};
  const bool full = ::stat(path.c_str(), &st) == 0 && st.st_size > kEngineLogLimit;  // native path
  // The size is tested before writing, so the file may pass 4194304 bytes by one line; the next
  // call then opens with "w" and its line becomes the first. The "e" closes the descriptor in
  // child programs started by exec.
  FILE* f = std::fopen(path.c_str(), full ? "we" : "ae");                            // native path
  if (!f) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(f, "%s %s\n", stamp, line);
  std::fclose(f);
}

void WriteLogLine(bool alsoStderr, const char* fmt, va_list ap) {
  // A longer message is cut to 1023 bytes plus the terminator.
  char line[1024];
  vsnprintf(line, sizeof line, fmt, ap);
  // Names reach the log in the system code page; a reader of the log sees them as text.
  const std::string utf8 = plat::GbkToUtf8Lossy(line);
  AppendToLogFile(utf8.c_str());
  if (alsoStderr) fprintf(stderr, "hawser: %s\n", utf8.c_str());
}

}  // namespace

void SetEngineLogFile(const std::string& path) {
  // The path is converted before the lock is taken, so other threads' log lines wait only for the
  // assignment.
  const std::string native = path.empty() ? std::string() : plat::OsPath(path);
  std::lock_guard<std::mutex> g(LogLock());
  LogPath() = native;
}

void EngineLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLogLine(true, fmt, ap);
  va_end(ap);
}

void EngineTrace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLogLine(false, fmt, ap);
  va_end(ap);
}

// ---- resolution: through the platform's resolver, which tests replace ----

bool ResolveHostIPv4(const std::string& host, uint32_t* addr) {
  if (host.empty()) return false;
  uint32_t a = 0;
  if (plat::ResolveIpv4(host.c_str(), &a) != 0) return false;
  *addr = a;
  return true;
}

void SetHostResolver(HostResolver r) {
  if (!r) {
    plat::SetResolver(nullptr);
    return;
  }
  // Turns the bool convention into the platform's, where 0 is success and ResolveHostIPv4 takes
  // any other value as failure. The function pointer is captured by value, so nothing has to
  // outlive this call.
  plat::SetResolver([r](const std::string& host, uint32_t* addr) { return r(host, addr) ? 0 : 11001; });
}

uint32_t PickLocalIPv4(const std::vector<uint32_t>& addrs) {
  for (uint32_t a : addrs)
    if (!IsPrivateAddress(a)) return a;
  return addrs.empty() ? 0 : addrs.front();
}

int FindLocalIPv4() {
  char name[256] = {};
  if (plat::gethostname(name, sizeof name - 1) != 0 || !name[0]) return 1;
  std::vector<uint32_t> addrs;
  // A failed or empty lookup leaves the earlier address in place; the return value is 1 either
  // way.
  if (plat::ResolveIpv4All(name, &addrs) == 0 && !addrs.empty()) Engine().localIPv4 = PickLocalIPv4(addrs);
  return 1;
}

bool IsPrivateAddress(uint32_t addr) {
  uint32_t h = ntohl(addr);
  uint8_t a = uint8_t(h >> 24), b = uint8_t(h >> 16);
  return a == 10 || a == 127 || a == 0 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

std::string MakePeerId() {
  static std::atomic<uint32_t> salt{0};
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  // Keeps the time at six base-36 digits even with a clock near 1970: 100000000 is above 36^5 =
  // 60466176. The fixed positions used for the check characters depend on that length.
  if (now < 100000000) now += 100000000;
  char digits[16];
  int n = 0;
  static const char* kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  do {
    // Digits come out lowest first and are reversed below; a time of 1700000000 ends up beginning
    // with 'S', the digit for 28.
    digits[n++] = kDigits[now % 36];
    now /= 36;
  } while (now && n < 15);
  std::string timeText(digits, n);
  std::string rev(timeText.rbegin(), timeText.rend());
  // 15-bit random value; mixes the clock and a counter so two ids in one second differ.
  uint32_t seed = static_cast<uint32_t>(clock()) ^ (salt.fetch_add(0x9E37) * 2654435761u) ^
                  static_cast<uint32_t>(getpid()) << 7;
  // Folds the upper bits into the lower 15; the largest value, 7FFF, still prints as exactly four
  // digits.
  uint32_t rnd = (seed ^ (seed >> 15)) & 0x7FFF;
  char middle[32];
  snprintf(middle, sizeof middle, "%s%04X", rev.c_str(), rnd);
  std::string m = middle;
  // Check characters over the text after the dash; a short time text cannot occur after 1973,
  // but the id stays 20 characters in any case.
  auto at = [&](size_t i) -> unsigned { return i < m.size() ? static_cast<unsigned char>(m[i]) : 0u; };
  char id[64];
  // The parts add up to 20: "RiV", four version digits and a dash make 8, then six time digits,
  // four random ones and two check digits. The check digits keep only the low four bits, so 'S'
  // (0x53) and 'F' (0x46) give 0x15 and print as 5. LoadPeerId relies on the version standing at
  // offsets 3 to 6.
  snprintf(id, sizeof id, "RiV%04d-%s%X%X", kClientVersion, m.c_str(), (at(0) ^ at(9)) & 15,
           (at(4) & at(5)) & 15);
  std::string out = id;
  out.resize(20, '0');
  return out;
}

std::string EnginePeerId() {
  std::lock_guard<std::mutex> g(Engine().textLock);
  // Padding is done on a copy, so the stored id is unchanged; before LoadPeerId has run the result
  // is twenty '0' characters.
  std::string id = Engine().peerId;
  id.resize(20, '0');
  return id;
}

void LoadPeerId() {
  CSettingsFile& file = CSettingsFile::Instance();
  // The tracker text is the address value in decimal (its bytes read as a little-endian number).
  std::string tracker = file.TrackerText();
  // Wider than the address so that overflow can be seen: the value is at most 0xFFFFFFFF before
  // each step, and ten times that plus 9 still fits in 64 bits. Empty text, a non-digit or too
  // large a number gives address 0.
  uint64_t value = 0;
  bool ok = !tracker.empty();
  for (char c : tracker) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFu) {
      ok = false;
      break;
    }
  }
  uint8_t bytes[4];
  PutLE32(bytes, ok ? static_cast<uint32_t>(value) : 0u);
  uint32_t addr;
  std::memcpy(&addr, bytes, 4);
  Engine().trackerAddress = addr;

  std::string id = file.PeerId();
  char version[8];
  snprintf(version, sizeof version, "%04d", kClientVersion);
  if (id.size() == 20) {
    // An id saved under another version number keeps its other 16 characters, so the installation
    // stays recognisable; only the version digits change, and the file is written at once.
    if (id.compare(3, 4, version) != 0) {
      id.replace(3, 4, version);
      file.SetPeerId(id);
      file.RequestWrite();
      file.Write();
    }
  } else {
    id = MakePeerId();
    file.SetPeerId(id);  // reaches the file with the next write
  }
  std::lock_guard<std::mutex> g(Engine().textLock);
  Engine().peerId = id;
}

int SplitUrl(std::string_view url, std::string* hostOut, uint16_t* port) {
  uint16_t defPort;
  std::string_view rest;
  // The scheme counts only where a URL begins: "x?u=http://host" names no host.
  if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
    defPort = 80;
  } else if (StartsWithNoCase(url, "ftp://")) {
    rest = url.substr(6);
    defPort = 21;
  } else if (StartsWithNoCase(url, "udp://")) {
    rest = url.substr(6);
    defPort = 80;
  } else {
    return -1;
  }
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos && slash > 0) rest = rest.substr(0, slash);
  std::string host(rest);
  uint32_t portValue = defPort;
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    portValue = 0;
    std::string_view num = rest.substr(colon + 1);
    for (char c : num) {
      if (c < '0' || c > '9') break;
      portValue = portValue * 10 + uint32_t(c - '0');
      // Tested after each digit, so the number stays below 655360 and cannot wrap round to a valid
      // port.
      if (portValue > 65535) return -1;  // not a port
    }
  }
  *hostOut = std::move(host);
  *port = htons(static_cast<uint16_t>(portValue));
  return 0;
}

bool AddressWithoutLookup(const std::string& host, uint32_t* addr) {
  if (host == kTrackerHostName || host == kRendezvousHostName) {
    *addr = Engine().trackerAddress;
    return true;
  }
  in_addr a{};
  // inet_pton takes only the full four-part dotted form, so anything else goes on to a lookup in
  // ParseUrl.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

int ParseUrl(std::string_view url, uint32_t* addr, uint16_t* port) {
  std::string host;
  uint16_t p = 0;
  if (SplitUrl(url, &host, &p) != 0) return -1;
  uint32_t a = 0;
  // The order matters: the resolver, which can block, is asked only when the host is neither one
  // of the engine's names nor a dotted address.
  if (!AddressWithoutLookup(host, &a) && !ResolveHostIPv4(host, &a)) return -1;
  *addr = a;
  *port = p;
  return 0;
}

void HexToHash(std::string_view text, uint8_t out[20]) {
  // Stops at the first pair that is not hexadecimal or when the text ends; bytes of `out` not
  // reached keep their old contents, so check with IsHexHash or clear the buffer first.
  for (size_t i = 0; i < 20 && 2 * i + 1 < text.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

std::string HashToHex(const uint8_t hash[20]) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s(40, '0');
  for (int i = 0; i < 20; ++i) {
    s[2 * i] = kHex[hash[i] >> 4];
    s[2 * i + 1] = kHex[hash[i] & 15];
  }
  return s;
}

bool IsHexHash(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (HexValue(c) < 0) return false;
  return true;
}

void EscapeBytes(const uint8_t* bytes, size_t count, std::string* out, size_t* length) {
  out->clear();
  char buf[4];
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    // Explicit ranges instead of isalnum keep the result independent of the locale. Everything
    // else is escaped, '-', '.' and '_' included: a space becomes %20.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out->push_back(static_cast<char>(b));
    } else {
      snprintf(buf, sizeof buf, "%%%02X", b);
      out->append(buf, 3);
    }
  }
  if (length) *length = out->size();
}

uint32_t TickDiff(uint32_t earlier, uint32_t later) {
  if (later == 0) later = plat::GetTickCount();
  // Modular difference: exact across a wrap of the counter.
  return later - earlier;
}

bool FileExists(const std::string& path) {
  uint32_t attr = plat::GetFileAttributes(path);
  if (attr == plat::INVALID_FILE_ATTRIBUTES) return false;
  // Stricter than mere existence: the archive attribute must be set, and directories, hidden files
  // and system files give false.
  if (!(attr & plat::FILE_ATTRIBUTE_ARCHIVE)) return false;
  return !(attr &
           (plat::FILE_ATTRIBUTE_DIRECTORY | plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_SYSTEM));
}

bool IsDirectory(const std::string& path) { return plat::DirectoryExists(path); }

std::string FileNameOf(const std::string& path) {
  // This asks the disk: an existing directory has no file name, while a path that does not exist
  // still yields its last element.
  if (IsDirectory(path)) return std::string();
  return LastPathComponent(path);
}

std::string ByteToBits(uint8_t byte) {
  std::string s(8, '0');
  // The highest bit comes first: 0xA0 gives "10100000".
  for (int i = 0; i < 8; ++i)
    if (byte & (0x80 >> i)) s[i] = '1';
  return s;
}

void FormatSystemError(int code, std::string* text) {
  char buf[256] = {};
  // This form of strerror_r returns the text's address, which need not be `buf`, so the returned
  // pointer is the one to read.
  const char* msg = strerror_r(code, buf, sizeof buf);
  *text = msg ? msg : "";
  // Codes the system has no text for give an empty string, which callers can test.
  if (text->rfind("Unknown error", 0) == 0) text->clear();
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
}

bool InflateMessage(const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
  // The limit of 64 MiB of input also bounds the allocation below to 384 MiB.
  if (!data || length == 0 || length > (1u << 26)) return false;
  uLongf outLen = static_cast<uLongf>(length * 6);
  out->assign(outLen, 0);
  // Data that expands to more than six times its size does not fit the buffer, so it fails here
  // like damaged data. On success outLen holds the real length, to which the buffer is then cut.
  if (uncompress(out->data(), &outLen, data, static_cast<uLong>(length)) != Z_OK) {
    out->clear();
    return false;
  }
  out->resize(outLen);
  return true;
}

bool IsLoggedIn() { return Engine().loginFlag.load() == 1; }

bool EndsWithSeparator(std::string_view path) {
  // A last byte of '\\' is not enough: in the pair 0x95 0x5C it is the second half of a character,
  // and LastSeparator skips it.
  return !path.empty() && LastSeparator(path) == path.size() - 1;
}

size_t LastSeparator(std::string_view path) {
  size_t last = std::string_view::npos;
  // Scans from the front because a byte's role depends on those before it; a search from the end
  // could not tell a separator from a second byte.
  for (size_t i = 0; i < path.size(); ++i) {
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(path[i]))) {
      ++i;  // its second byte separates nothing
      continue;
    }
    if (path[i] == '/' || path[i] == '\\') last = i;
  }
  return last;
}

std::string LastPathComponent(std::string_view path) {
  const size_t p = LastSeparator(path);
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string FolderOf(std::string_view path) {
  const size_t p = LastSeparator(path);
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the last byte so that the end of the text closes the final element just as
  // a separator would.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && plat::IsDBCSLeadByte(static_cast<uint8_t>(path[i]))) {
      ++i;
      continue;
    }
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // A lead byte at the very end stepped past the end: what is left is the last element.
  if (start < path.size()) out.push_back(path.substr(start));
  return out;
}

bool IsPlainName(std::string_view name) {
  // "." and ".." would name a folder rather than a file in it.
  if (name.empty() || name == "." || name == "..") return false;
  if (LastSeparator(name) != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(name[i]))) {
      ++i;
      continue;
    }
    // Without this test "C:name" would pass, since it holds no separator, and a NUL would cut the
    // name short in C calls.
    if (name[i] == ':' || name[i] == '\0') return false;
  }
  return true;
}

std::string NativePath(std::string_view path) {
  std::string s(path);
  for (size_t i = 0; i < s.size(); ++i) {
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(s[i])))
      ++i;
    else if (s[i] == '\\')
      s[i] = '/';
  }
  return s;
}

namespace {
// `path` with `separator` between its elements, a run of separators written once.
std::string SpellWith(std::string_view path, char separator) {
  std::string s;
  s.reserve(path.size());
  bool afterSeparator = false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // A lead byte with nothing after it is copied like an ordinary character instead of reading
    // past the end.
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(c)) && i + 1 < path.size()) {
      s += c;
      s += path[++i];  // its second byte separates nothing
      afterSeparator = false;
      continue;
    }
    if (c == '/' || c == '\\') {
      // Only the first separator of a run is written: "a//b\\\\c" with '/' becomes "a/b/c".
      if (!afterSeparator) s += separator;
      afterSeparator = true;
      continue;
    }
    s += c;
    afterSeparator = false;
  }
  return s;
}
}  // namespace

std::string EnginePath(std::string_view path) { return SpellWith(path, '\\'); }

std::string ShownPath(std::string_view path) { return SpellWith(path, '/'); }

bool SamePath(std::string_view a, std::string_view b) { return EqualsNoCase(EnginePath(a), EnginePath(b)); }

bool PathStartsWith(std::string_view path, std::string_view prefix) {
  // Compares characters, not elements, so a prefix without a final separator also matches a longer
  // name that begins the same way.
  return StartsWithNoCase(EnginePath(path), EnginePath(prefix));
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  // The folder keeps the separator a host gave it: the host finds the files by that spelling.
  const size_t last = LastSeparator(folder);
  const char separator = last == std::string_view::npos ? '\\' : folder[last];
  // A separator is added even when the folder already ends with one, as SpellWith merges the two:
  // "a/b/" and "c" give "a/b/c". Separators inside `name` are rewritten to match.
  return SpellWith(std::string(folder) + separator + std::string(name), separator);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && plat::CompareTextNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length test comes first so that a text shorter than the prefix is refused; an empty prefix
  // matches any text.
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace hawser
