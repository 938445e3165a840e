/*
 * Builds, reads, checks and stores the description of a shared content: its length, piece hashes,
 * file names and trackers, together with the record of which pieces are held. Metainfo bytes are
 * parsed into a scratch object and moved into place only when they are consistent; then the
 * bitfields are sized and a saved piece state is laid over them. A local file takes the other way
 * in: it is hashed, written as metainfo and loaded again through the same parser. Piece bits and
 * their byte counter change under bitsLock_, tracker entries are looked up under a lock of their
 * own, and the rate meters have one lock for each direction. The key names both stored files, so
 * it is checked before a path made from it is used.
 */
#include "hawser/metainfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "hawser/bencode.h"
#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo_names.h"
#include "hawser/sha1.h"
#include "hawser/share_rule.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace hawser {
namespace {

// Yields the processor and the disk while a shared file is hashed.
void DeleteFileAt(const std::string& path) {
  const std::string native = plat::OsPath(path);
  if (!native.empty()) ::unlink(native.c_str());  // native path
}

// The pause is derived from the piece length and comes out as 0 for pieces under 16 KiB, which are
// then hashed without a break.
void PaceSleep(uint32_t ms) {
  if (ms > 0) plat::Sleep(ms);
}

// Reads at most `limit` bytes. A file of exactly that size already counts as too large, so callers
// pass at least one byte more than they accept. A read error ends the loop as the end of the file
// does, which leaves the caller to judge what arrived.
bool ReadWhole(const std::string& path, size_t limit, std::string* out, bool* too_large) {
  *too_large = false;
  const std::string native = plat::OsPath(path);
  int fd = native.empty() ? -1 : ::open(native.c_str(), O_RDONLY | O_CLOEXEC);  // native path
  if (fd < 0) return false;
  out->assign(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out->data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out->resize(got);
  if (got == limit) *too_large = true;
  return true;
}

// Truncates the file first, so a failure leaves a partial one behind; callers that must keep the
// old content go through ReplaceWhole(). A short write, as on a full disk, gives false.
bool WriteWhole(const std::string& path, const std::string& data) {
  const std::string native = plat::OsPath(path);
  int fd = native.empty()
               ? -1
               : ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);  // native path
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  return done == data.size();
}

// Replaces a file whole: a temporary beside it takes the bytes first, so that a crash or a full
// disk in the middle leaves the previous file as it was.
bool ReplaceWhole(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  if (!WriteWhole(tmp, data)) {
    DeleteFileAt(tmp);
    return false;
  }
  // The rename comes last, once the temporary holds all bytes.
  return plat::MoveFileEx(tmp, path, plat::MOVEFILE_REPLACE_EXISTING) != 0;
}

// A name or path element that could leave the target folder or name a drive or stream.
bool UnsafeElement(std::string_view e) { return !IsPlainName(e); }

// The content name as a single safe file name: separators, drive colons and NULs become '_',
// and a name that would mean "here" or "up" becomes "_".
std::string ContentName(const MetainfoName& name) {
  std::string out = name.text;
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

bool AllValidUtf8(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return IsValidUtf8(t); });
}

}  // namespace

// The extension of a file name: a final '.' followed by 1 to 7 letters or digits, else empty.
std::string_view ExtensionOf(std::string_view name) {
  // "a.tar.gz" gives ".gz". A leading dot as in ".profile", a trailing dot, or more than seven
  // characters behind the dot give nothing.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot > 8) return {};
  for (size_t i = dot + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return {};
  return name.substr(dot);
}

// "movie" with "film.mkv" gives "movie.mkv", while "movie.avi" stays as it is.
std::string WithExtensionOf(const std::string& name, std::string_view other) {
  if (!ExtensionOf(name).empty()) return name;
  return name + std::string(ExtensionOf(other));
}

std::string DefaultAnnounceUrl() {
  return std::string("http://") + kTrackerHostName + ":" + std::to_string(kTrackerPortHost) + "/announce";
}

// Piece lengths are powers of two that grow with the square root of the total. 1 GiB is 1048576
// KiB, the root is 1024, its highest bit is 10, and 1024 << 10 gives 1 MiB. LoadPieceState()
// derives the length again from the total alone, so a change to this rule would make saved piece
// bits stand for other ranges.
uint32_t PieceLengthFor(uint32_t total) {
  if (total <= 524288) return 16384;
  const uint32_t r = uint32_t(std::floor(std::sqrt(double(total) / 1024.0)));
  if ((r & 0xFFFF) == 0) return 16384;
  for (int bit = 12; bit >= 0; --bit)
    if (r & (1u << bit)) return 1024u << bit;
  return 16384;
}

// What one parse has to remember beyond the metainfo's own fields: which keys were met, values not
// yet checked, and names not yet converted. It is dropped when ParseBytes() returns.
struct CMetainfo::ParseState {
  // Set by a "length" or by a file entry, so that a later "length" is compared with the total
  // instead of replacing it.
  bool total_set = false;
  bool pieces_seen = false;
  // Kept as read, in 64 bits, so that a negative or huge value is refused by the range check and
  // not cut down to a plausible one.
  int64_t piece_length = 0;
  bool in_info = false;
  bool info_seen = false;
  bool length_too_large = false;  // the user is told of this one
  bool negative_length = false;
  // Names as written, turned into the system code page once the whole metainfo is read (its
  // version says which code page its own names are in).
  std::optional<std::string> name, utf8_name;  // "name", "name.utf-8"
  struct FilePath {
    std::vector<std::string> elements, utf8_elements;  // "path", "path.utf-8"
  };
  // Runs parallel to files_: entry i of both describes the same file.
  std::vector<FilePath> paths;  // one per entry of the file list
  std::string encoding;         // "encoding" beside the info dictionary, as older tools write it
};

// Phrases that fit into a longer English sentence. The return behind the switch answers a value
// that is none of the enumerators.
const char* MetainfoFaultText(MetainfoFault fault) {
  switch (fault) {
    case MetainfoFault::None:
      return "no fault";
    case MetainfoFault::Missing:
      return "its metainfo copy is missing or unreadable";
    case MetainfoFault::TooLarge:
      return "its metainfo file is too large";
    case MetainfoFault::BadBencode:
      return "its metainfo file is not well-formed bencode";
    case MetainfoFault::ContentTooLarge:
      return "its content is 4 GiB or larger";
    case MetainfoFault::NegativeLength:
      return "its metainfo gives a negative length";
    case MetainfoFault::PathOutside:
      return "a file path of its metainfo leads outside the download folder";
    case MetainfoFault::Incomplete:
      return "its metainfo lacks consistent pieces, lengths or an info dictionary";
    case MetainfoFault::DuplicateHash:
      return "another task has its info-hash";
    case MetainfoFault::NoTracker:
      return "its metainfo names no tracker this engine can reach";
    case MetainfoFault::Unreachable:
      return "no tracker of its metainfo can be reached now";
  }
  return "unknown fault";
}

// Faults without a notice of their own end in the general parse error text.
const char* MetainfoFaultNotice(MetainfoFault fault) {
  switch (fault) {
    case MetainfoFault::Missing:
      return "torrent文件无法读取!";
    case MetainfoFault::TooLarge:
      return "torrent文件太大!";
    case MetainfoFault::ContentTooLarge:
      return "torrent文件中的内容超过4GB, 无法下载!";
    case MetainfoFault::NegativeLength:
      return "torrent文件中的文件长度为负数!";
    case MetainfoFault::PathOutside:
      return "torrent文件中的路径超出了下载文件夹!";
    case MetainfoFault::DuplicateHash:
      return "已有相同内容的下载任务!";
    case MetainfoFault::Incomplete:
      return "torrent文件内容不完整!";
    case MetainfoFault::NoTracker:
      return "torrent文件中没有可用的tracker!";
    case MetainfoFault::Unreachable:
      return "无法连接torrent文件中的tracker!";
    case MetainfoFault::None:
    case MetainfoFault::BadBencode:
      break;
  }
  return kTorrentParseErrorText;
}

// Until a metainfo says otherwise, the content is named after its source path and belongs to the
// engine's own tracker. The port is kept in network byte order. The body uses the members because
// the parameters have been moved from.
CMetainfo::CMetainfo(std::string key, std::string sourcePath)
    : key_(std::move(key)), sourcePath_(std::move(sourcePath)) {
  name_ = LastPathComponent(sourcePath_);
  trackerAddress_ = Engine().trackerAddress.load();
  trackerPort_ = htons(kTrackerPortHost);
  startTick_ = plat::GetTickCount();
}

bool CMetainfo::ValidKey() const {
  // The key names files in the Data folder; it must stay a plain file name there.
  return !UnsafeElement(key_);
}

// Plain concatenation with the key, so the methods here that touch these files check ValidKey()
// first.
std::string CMetainfo::CopyPath() const { return Engine().dataFolder + key_ + ".get"; }
std::string CMetainfo::PieceStatePath() const { return Engine().dataFolder + key_ + ".riv"; }

bool CMetainfo::HasCopy() const { return ValidKey() && FileExists(CopyPath()); }

// The caller holds bitsLock_. The name and the main tracker's address stay and have to be set by
// the caller where they no longer fit.
void CMetainfo::ClearContent() {
  rawInfo_.clear();
  hashes_.clear();
  have_.clear();
  requested_.clear();
  pieceLength_ = pieceCount_ = totalLength_ = 0;
  files_.clear();
  version_ = 0;
  bytesDone_ = 0;
  emptyWhole_ = false;
  trackers_.clear();
  mainTracker_.clear();
}

void CMetainfo::AllocateBitfields() {
  // One bit for a piece, rounded up to whole bytes: 10 pieces take 2 bytes. Both fields start
  // clear, so the done counter starts at 0 with them. The caller holds bitsLock_.
  const size_t n = (size_t(pieceCount_) + 7) / 8;
  have_.assign(n, 0);
  requested_.assign(n, 0);
  bytesDone_ = 0;
}

// All pieces but the last are full. With a total of 40000 and pieces of 16384, piece 2 holds 40000
// - 32768 = 7232 bytes. The piece must be below pieceCount_, or the subtraction could wrap.
uint32_t CMetainfo::PieceSize(uint32_t piece) const {
  if (piece + 1 < pieceCount_) return pieceLength_;
  return totalLength_ - uint32_t(uint64_t(piece) * pieceLength_);
}

namespace {
std::mutex g_trackerLock;  // guards tracker entries that other threads may read meanwhile
}

// Adds or refreshes a tracker; false when the URL cannot be split or the table is full. A URL
// already in the table is still accepted when it is full, as it takes no new place.
bool CMetainfo::AddTracker(std::string_view url, bool set_main) {
  std::lock_guard<std::mutex> g(g_trackerLock);
  TrackerEntry e;
  const bool known = trackers_.count(std::string(url)) != 0;
  // An announce list may name any number of trackers; each would cost a lookup.
  if (SplitUrl(url, &e.host, &e.port) != 0 || (!known && trackers_.size() >= kMaxTrackers)) {
    // A main tracker that cannot be used must not leave the default address from the constructor
    // standing, as the content would then pass for one of the engine's own tracker.
    if (set_main) trackerAddress_ = trackerPort_ = 0;
    return false;
  }
  // An empty host marks an entry whose address is settled; Trackers() looks up only those that
  // still have one.
  if (AddressWithoutLookup(e.host, &e.address)) e.host.clear();
  trackers_[std::string(url)] = e;
  if (set_main) {
    trackerAddress_ = e.address;
    trackerPort_ = e.port;
    // Remembered by URL so that Trackers() can pass a looked-up address on to trackerAddress_.
    mainTracker_ = std::string(url);
  }
  return true;
}

// Resolves the hosts still open, which may block for as long as the lookups take. The open entries
// are copied under the lock, looked up without it, and written back under it.
const std::map<std::string, TrackerEntry>& CMetainfo::Trackers() const {
  std::vector<std::pair<std::string, std::string>> pending;  // url, host
  {
    std::lock_guard<std::mutex> g(g_trackerLock);
    for (const auto& [url, e] : trackers_)
      if (!e.host.empty()) pending.emplace_back(url, e.host);
  }
  for (const auto& [url, host] : pending) {
    uint32_t address = 0;
    const bool found = ResolveHostIPv4(host, &address);  // outside the lock: it may take long
    std::lock_guard<std::mutex> g(g_trackerLock);
    // Searched again by URL, since the table may have changed while the lock was free.
    auto it = trackers_.find(url);
    if (it == trackers_.end() || !found) continue;  // asked again at the next announce
    it->second.host.clear();
    it->second.address = address;
    if (url == mainTracker_) trackerAddress_ = it->second.address;
  }
  return trackers_;
}

// A path is a non-empty list of strings; any other element fails it. The elements are copied,
// still as written, because NameContent() converts them later.
bool CMetainfo::ParsePath(BencodeReader& r, std::vector<std::string>* elements) {
  if (!r.Accept('l')) return false;
  elements->clear();
  while (true) {
    if (r.AtEnd()) return false;
    if (r.Accept('e')) break;
    std::string_view e;
    if (!r.ReadString(&e)) return false;
    elements->emplace_back(e);
  }
  return !elements->empty();
}

MetainfoFault CMetainfo::NameContent(const ParseState& st) {
  // Names given in the UTF-8 keys are read as UTF-8 where they are valid; the others as the
  // metainfo's code page says, or as its names show.
  const bool utf8Name = st.utf8_name && IsValidUtf8(*st.utf8_name);
  // Collects only the names that have to be read through a code page. They are judged together, so
  // one reader treats them all alike.
  std::vector<std::string> written;
  if (st.name && !utf8Name) written.push_back(*st.name);
  for (const ParseState::FilePath& p : st.paths)
    if (p.utf8_elements.empty() || !AllValidUtf8(p.utf8_elements))
      written.insert(written.end(), p.elements.begin(), p.elements.end());
  const MetainfoNameReader reader(st.encoding, version_ >= kOwnMetainfoVersion, written);
  if (utf8Name)
    name_ = ContentName(SystemCodePageName(*st.utf8_name, true));
  else if (st.name)
    name_ = ContentName(reader.Read(*st.name));
  std::vector<std::vector<std::string>> paths;
  paths.reserve(files_.size());
  // Converts each path from its UTF-8 form when all its elements are valid there, and otherwise
  // wholly from the plain one; the two are not mixed within a path.
  for (size_t i = 0; i < files_.size() && i < st.paths.size(); ++i) {
    const ParseState::FilePath& p = st.paths[i];
    const bool fromUtf8 = !p.utf8_elements.empty() && AllValidUtf8(p.utf8_elements);
    const std::vector<std::string>& elements = fromUtf8 ? p.utf8_elements : p.elements;
    if (elements.empty()) return MetainfoFault::Incomplete;
    std::vector<std::string>& kept = paths.emplace_back();
    for (const std::string& e : elements) {
      const MetainfoName n = fromUtf8 ? SystemCodePageName(e, true) : reader.Read(e);
      // Checked after conversion, on the text that will really be used. An element such as ".." or
      // one holding a separator would let the joined path climb out of the download folder.
      if (n.separator || n.text.empty() || n.text == "." || n.text == "..") return MetainfoFault::PathOutside;
      kept.push_back(n.text);
    }
  }
  // Names that were different before mapping (or differ only in case) must not become one file.
  MakePathsDistinct(paths, kPartialSuffix);
  // The stored form begins with a backslash: the elements "a" and "b.txt" become "\a\b.txt".
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string joined;
    for (const std::string& e : paths[i]) joined += "\\" + e;
    files_[i].name = std::move(joined);
  }
  return MetainfoFault::None;
}

// Reads one dictionary of the file list and adds its length to the running total. Both a path and
// a length are required, in either order; a nested dictionary fails the entry.
bool CMetainfo::ParseFileEntry(BencodeReader& r, int depth, ParseState& st) {
  if (depth + 1 > kBencodeMaxDepth || !r.Accept('d')) return false;
  FileEntry entry;
  ParseState::FilePath path;
  bool have_path = false, have_length = false;
  while (true) {
    if (r.AtEnd()) return false;
    if (r.Accept('e')) break;
    std::string_view key;
    if (!r.ReadString(&key)) return false;
    const int c = r.Peek();
    if ((key == "path" || key == "path.utf-8") && c == 'l') {
      if (!ParsePath(r, key == "path" ? &path.elements : &path.utf8_elements)) return false;
      have_path = true;
    } else if (key == "length" && c == 'i') {
      int64_t v;
      if (!r.ReadInt(&v)) return false;
      if (v < 0) {
        st.negative_length = true;
        return false;
      }
      // The sum is formed in 64 bits before anything is stored: 3 GiB followed by 2 GiB would
      // otherwise wrap to a total of 1 GiB.
      if (v > int64_t(UINT32_MAX) || uint64_t(totalLength_) + uint64_t(v) > UINT32_MAX) {
        st.length_too_large = true;
        return false;
      }
      entry.length = uint32_t(v);
      totalLength_ += uint32_t(v);
      have_length = true;
    } else if (c == 'l' || c == 'i' || (c >= '0' && c <= '9')) {
      // Lists are skipped; so are the optional strings and numbers other tools add
      // (checksums, attributes), which a plain file entry may carry.
      if (!r.SkipValue(depth + 1)) return false;
    } else {
      return false;
    }
  }
  if (!have_path || !have_length) return false;
  st.total_set = true;
  files_.push_back(std::move(entry));
  st.paths.push_back(std::move(path));
  return true;
}

// The list holds groups of URLs; the groups are flattened into one table and their order is lost.
// Items of another kind are skipped.
bool CMetainfo::ParseAnnounceList(BencodeReader& r, int depth) {
  if (depth + 1 > kBencodeMaxDepth || !r.Accept('l')) return false;
  while (true) {
    if (r.AtEnd()) return false;
    if (r.Accept('e')) return true;
    if (r.Peek() != 'l') {
      if (!r.SkipValue(depth + 1)) return false;
      continue;
    }
    if (depth + 2 > kBencodeMaxDepth) return false;
    r.Accept('l');
    while (true) {
      if (r.AtEnd()) return false;
      if (r.Accept('e')) break;
      const int c = r.Peek();
      if (c >= '0' && c <= '9') {
        std::string_view url;
        if (!r.ReadString(&url)) return false;
        // The result is ignored on purpose: one unusable URL costs that tracker, not the whole
        // metainfo.
        AddTracker(url, false);
      } else if (!r.SkipValue(depth + 2)) {
        return false;
      }
    }
  }
}

// Reads the outer dictionary and, by calling itself, the info dictionary and other nested ones.
// Unknown keys are stepped over. False means the metainfo is refused, with the flags in `st`
// telling the causes that have a fault of their own.
bool CMetainfo::ParseDict(BencodeReader& r, int depth, ParseState& st) {
  if (depth + 1 > kBencodeMaxDepth || !r.Accept('d')) return false;
  while (true) {
    if (r.AtEnd()) return false;
    if (r.Accept('e')) return true;
    std::string_view key;
    if (!r.ReadString(&key)) return false;
    const int c = r.Peek();
    // What describes the content is taken only from inside the info dictionary: anywhere
    // else it would lie outside the bytes the info-hash covers, and a sender could change
    // the content under a genuine hash.
    if (!st.in_info && (key == "pieces" || key == "piece length" || key == "length" || key == "files" ||
                        key == "name" || key == "name.utf-8")) {
      if (!r.SkipValue(depth)) return false;
      continue;
    }
    if (c == 'd' && key == "info") {
      // A second info dictionary would leave it open which one identifies the content.
      if (st.info_seen || st.in_info) return false;
      // Position of the dictionary's opening 'd'. The bytes from there through its closing 'e' are
      // kept as they came, because the info-hash covers exactly these; encoding the values anew
      // might give other bytes.
      const size_t start = r.Pos();
      st.in_info = true;
      if (!ParseDict(r, depth + 1, st)) return false;
      st.in_info = false;
      st.info_seen = true;
      rawInfo_.assign(reinterpret_cast<const char*>(r.Data() + start), r.Pos() - start);
    } else if (c == 'd') {
      // in_info keeps its value on the way down, so content keys in a dictionary beside the info
      // one stay ignored at that depth too.
      if (!ParseDict(r, depth + 1, st)) return false;
    } else if (c == 'l') {
      if (key == "files") {
        if (depth + 1 > kBencodeMaxDepth) return false;
        r.Accept('l');
        while (true) {
          if (r.AtEnd()) return false;
          if (r.Accept('e')) break;
          if (!ParseFileEntry(r, depth + 1, st)) return false;
        }
      } else if (key == "announce-list") {
        if (!ParseAnnounceList(r, depth)) return false;
      } else if (!r.SkipValue(depth)) {
        return false;
      }
    } else if (c == 'i') {
      int64_t v;
      if (!r.ReadInt(&v)) return false;
      if (key == "piece length") {
        st.piece_length = v;
      } else if (key == "length") {
        if (v < 0) {
          st.negative_length = true;
          return false;
        }
        if (v > int64_t(UINT32_MAX)) {
          st.length_too_large = true;
          return false;
        }
        // A total already known, from the file list or an earlier "length", has to agree.
        if (st.total_set && totalLength_ != uint32_t(v)) return false;
        totalLength_ = uint32_t(v);
        st.total_set = true;
      }
    } else if (c >= '0' && c <= '9') {
      std::string_view s;
      if (!r.ReadString(&s)) return false;
      if (key == "pieces") {
        // The string is a row of 20-byte SHA-1 digests, so its size also gives the piece count: 60
        // bytes are 3 pieces.
        if (s.size() < 20 || s.size() % 20 != 0 || s.size() / 20 > UINT32_MAX) return false;
        hashes_.assign(s.data(), s.size());
        pieceCount_ = uint32_t(s.size() / 20);
        st.pieces_seen = true;
      } else if (key == "announce") {
        // An unusable announce URL does not fail the parse; AddTracker() then clears the main
        // address.
        AddTracker(s, true);
      } else if (key == "name") {
        st.name = std::string(s);
      } else if (key == "name.utf-8") {
        st.utf8_name = std::string(s);
      } else if (key == "encoding" && !st.in_info) {
        st.encoding = std::string(s);
      } else if (key == "ver") {
        uint32_t v = 0;
        for (char ch : s) {
          // The bound is tested before the multiplication: from 100000000 the next step gives at
          // most 1000000009, which fits in 32 bits.
          if (ch < '0' || ch > '9' || v > 100000000) return false;
          v = v * 10 + uint32_t(ch - '0');
        }
        version_ = v;
      }
    } else {
      return false;
    }
  }
}

int CMetainfo::Parse(const uint8_t* bytes, size_t length) { return ParseBytes(bytes, length, true); }

// Replaces the content by the one in `bytes`; on failure the content stays as it was and fault_
// says why. Two passes are made: the first only checks the syntax, so that broken bencode can be
// told from well-formed metainfo that lacks something. `notify` allows a message to the host for
// length faults.
int CMetainfo::ParseBytes(const uint8_t* bytes, size_t length, bool notify) {
  fault_ = MetainfoFault::BadBencode;
  if (bytes == nullptr || length == 0) return -1;
  // Parsed into a scratch object so that a bad input leaves this one as it was.
  CMetainfo tmp(key_, sourcePath_);
  // A metainfo without a name then keeps the present one.
  tmp.name_ = name_;
  ParseState st;
  try {
    BencodeReader syntax(bytes, length);
    if (syntax.Peek() != 'd' || !syntax.SkipValue(0)) return -1;
    // From here on the syntax is good, and a plain return -1 means inconsistent content; more
    // exact causes overwrite this value.
    fault_ = MetainfoFault::Incomplete;
    BencodeReader r(bytes, length);
    if (!tmp.ParseDict(r, 0, st)) {
      if (st.length_too_large || st.negative_length) {
        fault_ = st.negative_length ? MetainfoFault::NegativeLength : MetainfoFault::ContentTooLarge;
        // The exchange sets the flag and tests it in one step, so two failing parses at once give
        // one message.
        if (notify && !noticeGiven_.exchange(true))
          NotifyHost(taskNumber_, notice::kIconError, kTorrentParseErrorCaption, kTorrentParseErrorText);
      }
      return -1;
    }
    if (const MetainfoFault f = tmp.NameContent(st); f != MetainfoFault::None) {
      fault_ = f;
      return -1;
    }
    if (!st.pieces_seen || tmp.totalLength_ == 0) return -1;
    // The range is checked before the value is narrowed to 32 bits. Zero has to go as well, as it
    // divides the total below.
    if (st.piece_length <= 0 || st.piece_length > int64_t(kMaxPieceLength)) return -1;
    tmp.pieceLength_ = uint32_t(st.piece_length);
    // Rounded up for a short last piece: 40000 bytes in pieces of 16384 need (40000 + 16383) /
    // 16384 = 3 hashes. The sum is formed in 64 bits because a total near 4 GiB would wrap.
    const uint64_t expected = (uint64_t(tmp.totalLength_) + tmp.pieceLength_ - 1) / tmp.pieceLength_;
    if (expected != tmp.pieceCount_) return -1;
    // Files that do not add up to the total would leave content without a place on disk.
    if (!tmp.files_.empty()) {
      uint64_t sum = 0;
      for (const FileEntry& f : tmp.files_) sum += f.length;
      if (sum != tmp.totalLength_) return -1;
    }
    // Standard metainfo is identified by its info dictionary; without one nothing identifies it.
    if (tmp.version_ < kOwnMetainfoVersion && tmp.rawInfo_.empty()) return -1;
  } catch (...) {
    return -1;
  }
  fault_ = MetainfoFault::None;
  // Everything is checked by now; the fields move over under one lock, so that holders of
  // bitsLock_ do not meet a new piece count with old bits.
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  rawInfo_ = std::move(tmp.rawInfo_);
  hashes_ = std::move(tmp.hashes_);
  pieceLength_ = tmp.pieceLength_;
  pieceCount_ = tmp.pieceCount_;
  name_ = std::move(tmp.name_);
  totalLength_ = tmp.totalLength_;
  files_ = std::move(tmp.files_);
  version_ = tmp.version_;
  trackerAddress_ = tmp.trackerAddress_;
  trackerPort_ = tmp.trackerPort_;
  trackers_ = std::move(tmp.trackers_);
  mainTracker_ = std::move(tmp.mainTracker_);
  // The order matters: the bitfields are sized for the new piece count first, and the saved state
  // is compared with and copied into that size.
  AllocateBitfields();
  ReadPieceStateOver();
  return 0;
}

// Takes over the piece bits saved for this content. The file holds the total length in 4 bytes,
// the bitfield, and the done counter in 4 bytes. The caller holds bitsLock_ and has sized have_.
void CMetainfo::ReadPieceStateOver() {
  if (!ValidKey()) return;
  std::string data;
  bool too_large;
  const size_t n = have_.size();
  // One byte more than the expected n + 8 is allowed, so that a longer file shows up as a wrong
  // size instead of being cut to a fitting one.
  if (!ReadWhole(PieceStatePath(), n + 9, &data, &too_large)) return;
  // A file written for other content (another length or piece count) is not read over fresh values.
  if (data.size() != n + 8) return;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  if (GetLE32(p) != totalLength_) return;
  std::memcpy(have_.data(), p + 4, n);
  RecountDoneLocked();
}

// Derives bytesDone_ from the bits. With 10 pieces the last byte is masked with 0xC0, which keeps
// the bits of pieces 8 and 9. The caller holds bitsLock_.
void CMetainfo::RecountDoneLocked() {
  const size_t n = have_.size();
  if (n == 0) return;
  // Bits behind the last piece stay clear, and the counter follows from the bits: a stale
  // counter in the file must not make the content look complete.
  if (pieceCount_ % 8 != 0) have_[n - 1] &= uint8_t(0xFF << (8 - pieceCount_ % 8));
  uint64_t done = 0;
  for (uint32_t i = 0; i < pieceCount_; ++i)
    if (have_[i / 8] & (0x80 >> (i % 8))) done += PieceSize(i);
  bytesDone_ = uint32_t(done);
}

// Restores length, piece layout and held pieces from the state file alone, for a content whose
// metainfo is not at hand. No hashes come with it.
int CMetainfo::LoadPieceState() {
  if (!ValidKey()) return -1;
  std::string data;
  bool too_large;
  // The limit fits the largest bitfield, that of a total just under 4 GiB in the smallest pieces
  // of 16384 bytes: 32768 bytes, plus the two numbers around it.
  if (!ReadWhole(PieceStatePath(), size_t(4) + (size_t(UINT32_MAX / 16384) + 8) / 8 + 8, &data, &too_large))
    return -1;
  if (data.size() < 4) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint32_t total = GetLE32(p);
  if (total == 0) return -1;
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  totalLength_ = total;
  // The file does not store the piece length, so it must follow from the total by the same rule as
  // when the bits were written.
  pieceLength_ = PieceLengthFor(total);
  pieceCount_ = uint32_t((uint64_t(total) + pieceLength_ - 1) / pieceLength_);
  AllocateBitfields();
  const size_t n = have_.size();
  const size_t avail = std::min(n, data.size() - 4);
  std::memcpy(have_.data(), p + 4, avail);  // a short file leaves the rest clear
  RecountDoneLocked();
  return 0;
}

// Reads the stored copy back, including the piece state through ParseBytes(). On failure fault_
// holds the cause; a refusal by the last check comes after the new content has already been taken
// over.
int CMetainfo::Load() {
  fault_ = MetainfoFault::Missing;
  if (!ValidKey()) return -1;
  std::string data;
  bool too_large;
  if (!ReadWhole(CopyPath(), kMetainfoCopyLimit, &data, &too_large) || data.empty()) return -1;
  if (too_large) {
    fault_ = MetainfoFault::TooLarge;
    return -1;
  }
  // The caller names the cause to the user; a notice from the parse would be a second one.
  if (ParseBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size(), false) != 0) return -1;
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  // Content of another tracker is known by the task's key instead of the name inside the metainfo.
  // A single file gets a list of one entry, so FileName() returns a name for it.
  if (trackerAddress_ != Engine().trackerAddress.load()) {
    // A single file keeps the metainfo file's name, with the content's extension where that
    // name has none, so that programs still know the file by its type.
    const std::string contentName = name_;
    name_ = key_;
    if (files_.empty()) files_.push_back(FileEntry{WithExtensionOf(key_, contentName), totalLength_});
  }
  // A key ending in a dot and nothing but digits, such as "film.001", is refused when there is no
  // file list. Single files of other trackers have just been given one, so this concerns content
  // of the engine's own tracker.
  const size_t dot = key_.rfind('.');
  if (dot != std::string::npos && files_.empty() &&
      std::all_of(key_.begin() + long(dot) + 1, key_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fault_ = MetainfoFault::Incomplete;
    return -1;
  }
  return 0;
}

// Stores the content as a single-file metainfo naming the engine's tracker; a file list is not
// written. Without a full set of hashes nothing is touched and -1 comes back.
int CMetainfo::Write() {
  if (!ValidKey()) return -1;
  std::string out;
  {
    std::lock_guard<std::recursive_mutex> g(bitsLock_);
    if (pieceCount_ == 0 || hashes_.size() != size_t(pieceCount_) * 20) return -1;
    out = "d4:infod6:lengthi" + std::to_string(totalLength_) + "e4:name";
    BencodeAppendString(&out, name_);
    out += "12:piece lengthi" + std::to_string(pieceLength_) + "e6:pieces";
    BencodeAppendString(&out, hashes_);
    // The leading 'e' closes the info dictionary; the announce URL and the version lie outside it.
    out += "e8:announce";
    BencodeAppendString(&out, DefaultAnnounceUrl());
    char ver[16];
    // The string is declared as five characters long, so the version is padded to five digits and
    // must not need more.
    snprintf(ver, sizeof ver, "3:ver5:%05ue", kOwnMetainfoVersion);
    out += ver;
  }
  const std::string path = CopyPath();
  DeleteFileAt(path);
  if (!WriteWhole(path, out)) return -1;
  // The version also selects what the info-hash is made from: from now on InfoHashSource() returns
  // the piece hashes and no longer the raw info dictionary.
  version_ = kOwnMetainfoVersion;
  return 0;
}

// Appends the digest of each piece to `hashes`, which the caller passes in empty. pieceLength_ and
// pieceCount_ must already fit the source. `pace` pauses after each piece, `paceReads` also after
// each read.
bool CMetainfo::HashSource(CSourceFile& src, std::string* hashes, bool pace, bool paceReads) {
  const uint32_t pl = pieceLength_;
  const uint32_t count = pieceCount_;
  const uint32_t batch = count < 4 ? 1 : 3;
  std::vector<uint8_t> buf;
  try {
    buf.resize(size_t(pl) * batch);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t piece = 0;
  uint8_t digest[20];
  while (piece < count) {
    // Several pieces are read at once only while more than a batch remains, so the short last
    // piece is read alone. Seven pieces go as 3, 3, 1; six go as 3, 1, 1, 1.
    const uint32_t take = (count - piece > batch) ? batch : 1;
    const uint64_t want64 =
        std::min<uint64_t>(uint64_t(take) * pl, uint64_t(src.Size()) - uint64_t(piece) * pl);
    const uint32_t want = uint32_t(want64);
    const int64_t got = src.Read(buf.data(), want, int64_t(uint64_t(piece) * pl));
    // A file that changes size while it is hashed would give hashes for other content.
    if (got != int64_t(want)) return false;
    for (uint32_t i = 0; i < take; ++i) {
      const uint32_t off = i * pl;
      const uint32_t len = std::min<uint32_t>(pl, want - off);
      Sha1(buf.data() + off, len, digest);
      hashes->append(reinterpret_cast<const char*>(digest), 20);
      // One millisecond for each 16 KiB of piece length: a 1 MiB piece is followed by 64 ms.
      if (pace) PaceSleep(pl >> 14);
    }
    piece += take;
    if (pace && paceReads) PaceSleep(pl >> 14);
  }
  return true;
}

// Makes the metainfo for a local file and marks it as fully held. Hashing is paced and may take
// long, so bitsLock_ is held only around the field changes before and after it.
int CMetainfo::CreateFromFile() {
  CSourceFile src;
  if (src.Open(sourcePath_) != 0) {
    // Without its source file the stored copy describes nothing that could be shared, so it goes
    // too.
    if (ValidKey()) DeleteFileAt(CopyPath());
    return -1;
  }
  if (WhyNeverShared(key_, src.FullSize()) != ShareRefusal::None) return -1;
  if (!ValidKey()) return -1;
  // A copy that loads spares the hashing; the pieces are then marked as held without reading the
  // source.
  if (HasCopy() && Load() == 0) {
    SetAllPieces();
    return 0;
  }
  std::string hashes;
  {
    std::lock_guard<std::recursive_mutex> g(bitsLock_);
    ClearContent();
    totalLength_ = src.Size();
    pieceLength_ = PieceLengthFor(totalLength_);
    pieceCount_ = uint32_t((uint64_t(totalLength_) + pieceLength_ - 1) / pieceLength_);
  }
  if (!HashSource(src, &hashes, true, true)) return -1;
  src.Close();
  {
    std::lock_guard<std::recursive_mutex> g(bitsLock_);
    hashes_ = std::move(hashes);
    name_ = LastPathComponent(sourcePath_);
  }
  // Loading what was just written fills the remaining fields by the usual way. An empty file stops
  // here, as Write() refuses a content without pieces.
  if (Write() != 0 || Load() != 0) return -1;
  // Has to follow Load(), which clears the bits when it sizes them anew.
  SetAllPieces();
  return 0;
}

// Hashes the whole file at `path` and compares it with the metainfo: 0 when equal, -1 when it
// differs or cannot be read. It reads a single file, so a content spread over several cannot be
// checked with it.
int CMetainfo::VerifyFile(const std::string& path, bool pace) {
  CSourceFile src;
  if (src.Open(path) != 0) return -1;
  // The length is compared first, as a wrong one settles the matter without any hashing.
  if (src.FullSize() != totalLength_ || pieceCount_ == 0) return -1;
  std::string hashes;
  hashes.reserve(hashes_.size());
  // A finished download is checked with one pause per piece, no more.
  if (!HashSource(src, &hashes, pace, false)) return -1;
  return hashes == hashes_ ? 0 : -1;
}

// Writes the layout that ReadPieceStateOver() expects: for 10 pieces 4 + 2 + 4 = 10 bytes. The
// caller holds bitsLock_ and has checked the key.
void CMetainfo::WritePieceStateLocked() {
  std::string out(8 + have_.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  PutLE32(p, totalLength_);
  if (!have_.empty()) std::memcpy(p + 4, have_.data(), have_.size());
  PutLE32(p + 4 + have_.size(), bytesDone_);
  // A torn file would not match the content and lose every piece it held: replace it whole.
  (void)ReplaceWhole(PieceStatePath(), out);  // a failed rewrite is retried by the next piece
}

// Records a piece as held and saves the state at once, so a crash costs no finished piece that was
// saved. A piece already held returns 0 without being counted again; one out of range gives -1.
int CMetainfo::MarkPieceDone(uint32_t piece) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  if (have_.empty() || piece >= pieceCount_) return -1;
  // The highest bit comes first: piece 10 is bit 0x20 of byte 1.
  const uint8_t bit = uint8_t(0x80 >> (piece % 8));
  if (have_[piece / 8] & bit) return 0;
  have_[piece / 8] |= bit;
  requested_[piece / 8] &= uint8_t(~bit);
  const uint32_t size = PieceSize(piece);
  bytesDone_ += size;
  downloadedSinceStart_ += size;
  lastPieceTick_ = plat::GetTickCount();
  if (ValidKey()) WritePieceStateLocked();
  return 0;
}

// Takes pieces `first` to `last`, both included, back out of the held set, so that they can be
// fetched again. The requested bits are left alone.
void CMetainfo::ForgetPieces(uint32_t first, uint32_t last) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  if (have_.empty() || first >= pieceCount_) return;
  // The clamp also ends the loop: with `last` at UINT32_MAX, i <= last would hold for ever.
  last = std::min(last, pieceCount_ - 1);
  for (uint32_t i = first; i <= last; ++i) have_[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  RecountDoneLocked();
  if (ValidKey()) WritePieceStateLocked();
}

int CMetainfo::HasPiece(uint32_t piece) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  if (have_.empty() || piece >= pieceCount_) return 0;
  return (have_[piece / 8] & (0x80 >> (piece % 8))) ? 1 : 0;
}

// More than a query: once the content is whole, its piece state file is deleted. The write for the
// last piece leaves that file behind, and this call removes it.
int CMetainfo::IsComplete() {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  // No piece marks an empty content whole: it is once its file is made.
  if (totalLength_ == 0 ? !emptyWhole_ : bytesDone_ != totalLength_) return 0;
  if (ValidKey()) DeleteFileAt(PieceStatePath());
  return 1;
}

// Requested bits live in memory only and are not saved, so no piece counts as requested after a
// restart. A piece out of range is ignored.
void CMetainfo::SetRequested(uint32_t piece) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  if (piece < pieceCount_ && !requested_.empty()) requested_[piece / 8] |= uint8_t(0x80 >> (piece % 8));
}

void CMetainfo::ClearRequested(uint32_t piece) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  if (piece < pieceCount_ && !requested_.empty()) requested_[piece / 8] &= uint8_t(~(0x80 >> (piece % 8)));
}

bool CMetainfo::IsRequested(uint32_t piece) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  return piece < pieceCount_ && !requested_.empty() && (requested_[piece / 8] & (0x80 >> (piece % 8)));
}

void CMetainfo::SetAllPieces() {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  // The bitfield may not have been allocated yet, or may have been sized for another piece count.
  if (have_.size() != (size_t(pieceCount_) + 7) / 8) AllocateBitfields();
  for (uint32_t i = 0; i < pieceCount_; ++i) have_[i / 8] |= uint8_t(0x80 >> (i % 8));
  bytesDone_ = totalLength_;
  // An empty content has no bit to show that it is whole, so this flag stands in for one.
  emptyWhole_ = totalLength_ == 0;
}

// Returns to the constructor's state as far as content, name, tracker and counters go; the key and
// the source path stay.
void CMetainfo::Reset() {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  ClearContent();
  downloadedSinceStart_ = uploaded_ = 0;
  downloadRate_ = uploadRate_ = 0;
  name_ = LastPathComponent(sourcePath_);
  trackerAddress_ = Engine().trackerAddress.load();
  trackerPort_ = htons(kTrackerPortHost);
}

// Changes the length only. Piece length, count and bits stay as they are; SizeFor() lays them out
// anew.
void CMetainfo::SetTotalLength(uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  totalLength_ = length;
}

// Lays out empty bitfields for a content known only by its length. Hashes are not touched, so none
// of the new pieces can be checked against one until a metainfo brings them.
void CMetainfo::SizeFor(uint32_t total) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  totalLength_ = total;
  pieceLength_ = PieceLengthFor(total);
  pieceCount_ = total == 0 ? 0 : uint32_t((uint64_t(total) + pieceLength_ - 1) / pieceLength_);
  AllocateBitfields();
  emptyWhole_ = false;
}

// Null for a piece out of range, or when the content was sized without hashes. The pointer leads
// into hashes_ and is valid only until that is replaced.
const uint8_t* CMetainfo::PieceHash(uint32_t index) const {
  if (index >= pieceCount_ || hashes_.size() < (size_t(index) + 1) * 20) return nullptr;
  return reinterpret_cast<const uint8_t*>(hashes_.data()) + size_t(index) * 20;
}

// A content without a file list counts as one file, of the total length and with an empty name.
uint32_t CMetainfo::FileCount() const { return files_.empty() ? 1 : uint32_t(files_.size()); }

uint32_t CMetainfo::FileLength(uint32_t index) const {
  return index < files_.size() ? files_[index].length : totalLength_;
}

std::string CMetainfo::FileName(uint32_t index) const {
  return index < files_.size() ? files_[index].name : std::string();
}

uint32_t CMetainfo::BytesDone() {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  return bytesDone_;
}

bool CMetainfo::HasBitfield() {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  return !have_.empty();
}

// Returns a copy, so the caller can read or send it without the lock while pieces go on arriving.
std::vector<uint8_t> CMetainfo::HaveBitfield() {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  return have_;
}

std::string CMetainfo::TrackerName(uint32_t address, uint16_t port) const {
  std::lock_guard<std::mutex> g(g_trackerLock);
  for (const auto& [url, e] : trackers_)
    if (e.address == address && e.port == port) return url;
  return std::string();
}

// Compares the address only; another port at the same address still counts as the engine's own
// tracker.
bool CMetainfo::NamesOwnTracker() const { return trackerAddress_ == Engine().trackerAddress.load(); }

// The meters stay the caller's property. The other methods use them only under these two locks, so
// once this returns the previous ones are no longer in use here and may go. Null detaches a meter.
void CMetainfo::SetMeters(IRateMeter* download, IRateMeter* upload) {
  {
    std::lock_guard<std::mutex> g(downloadLock_);
    downloadMeter_ = download;
  }
  std::lock_guard<std::mutex> g(uploadLock_);
  uploadMeter_ = upload;
}

void CMetainfo::AddDownload(uint32_t bytes) {
  std::lock_guard<std::mutex> g(downloadLock_);
  if (downloadMeter_ == nullptr) return;
  downloadMeter_->Add(bytes);
  // Kept so that the last rate can still be reported after the meter is detached.
  downloadRate_ = downloadMeter_->Current();
}

void CMetainfo::AddUpload(uint32_t bytes) {
  std::lock_guard<std::mutex> g(uploadLock_);
  // Counted before the meter is looked at, so the total grows even without one.
  uploaded_ += bytes;
  if (uploadMeter_ == nullptr) return;
  uploadMeter_->Add(bytes);
  uploadRate_ = uploadMeter_->Current();
}

int32_t CMetainfo::CurrentDownloadRate() {
  std::lock_guard<std::mutex> g(downloadLock_);
  return downloadMeter_ ? downloadMeter_->Current() : downloadRate_;
}

int32_t CMetainfo::CurrentUploadRate() {
  std::lock_guard<std::mutex> g(uploadLock_);
  return uploadMeter_ ? uploadMeter_->Current() : uploadRate_;
}

// For the engine's own metainfo the info-hash covers the piece hashes alone, so the same content
// has the same hash under any name. Standard metainfo is identified by its info dictionary as
// received.
std::string_view CMetainfo::InfoHashSource() const {
  return version_ >= kOwnMetainfoVersion ? std::string_view(hashes_) : std::string_view(rawInfo_);
}

void CMetainfo::InfoHash(uint8_t out[20]) const {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  const std::string_view src = InfoHashSource();
  Sha1(src.data(), src.size(), out);
}

// Fills in the status record shown for the task; `record` must have room for all the offsets used.
// UINT32_MAX, or -1 in signed fields, stands for an unknown value. The meter locks are taken
// inside bitsLock_, so code holding one of them must not ask for bitsLock_.
void CMetainfo::FillStatus(uint8_t* record) {
  std::lock_guard<std::recursive_mutex> g(bitsLock_);
  const bool bits = !have_.empty() || emptyWhole_;
  uint32_t uploaded;
  {
    std::lock_guard<std::mutex> ug(uploadLock_);
    uploaded = uploaded_;
  }
  if (bits) {
    PutLE32(record + status::kBytesSent, uploaded);
    PutLE32(record + status::kBytesReceived, bytesDone_);
    PutLE32(record + status::kTotalLength, totalLength_);
    PutLE32(record + status::kMissing, totalLength_ - bytesDone_);
  } else {
    PutLE32(record + status::kBytesSent, UINT32_MAX);
    PutLE32(record + status::kBytesReceived, seeding_ ? bytesDone_ : UINT32_MAX);
    PutLE32(record + status::kTotalLength, UINT32_MAX);
    PutLE32(record + status::kMissing, UINT32_MAX);
  }
  const uint32_t elapsed = TickDiff(startTick_, plat::GetTickCount()) / 1000;
  PutLE32(record + status::kElapsed, elapsed);
  int32_t progress;
  if (seeding_)
    progress = (elapsed % 50) ? int32_t(elapsed % 50) : 10;
  else if (!bits)
    progress = -1;
  else
    progress = totalLength_ ? int32_t(uint64_t(bytesDone_) * 100 / totalLength_) : 100;
  PutLE32(record + status::kPercent, uint32_t(progress));

  int32_t rate, rate_long = 0;
  {
    std::lock_guard<std::mutex> dg(downloadLock_);
    rate = downloadMeter_ ? downloadMeter_->Current() : downloadRate_;
    if (downloadMeter_) rate_long = downloadMeter_->LongWindow();
  }
  int32_t shown = rate, eta = -1;
  if (rate <= 0) {
    shown = -1;
  } else if (downloadedSinceStart_ > 0 && !seeding_) {
    // The rate is above 0 in this branch, so the division is defined: 1000000 bytes missing at a
    // rate of 50000 give 20. Before the first piece since the start the time stays unknown.
    eta = int32_t((totalLength_ - bytesDone_) / uint32_t(rate));
  }
  // Once whole, the content shows the rate over the long window, or 0 without a meter. An invalid
  // rate overrides this as well, so that test comes last.
  if (totalLength_ != 0 && bytesDone_ == totalLength_) shown = rate_long;
  if (!rateValid_) shown = -1;
  PutLE32(record + status::kRecvRate, uint32_t(shown));
  PutLE32(record + status::kEta, uint32_t(eta));
  int32_t up;
  {
    std::lock_guard<std::mutex> ug(uploadLock_);
    up = uploadMeter_ ? uploadMeter_->Current() : uploadRate_;
  }
  PutLE32(record + status::kSendRate, uint32_t(up));
}

}  // namespace hawser
