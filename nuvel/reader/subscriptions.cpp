/*
 * Keeps a list of paper ids in a text file, one to a line. AddSubscription and RemoveSubscription
 * each load the whole file, change the lines in memory and save them all again. Lines are held as
 * text and compared by their number, so a line that is not an id survives these edits.
 */
#include "nuvel/reader/subscriptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>

#include "platform/files.h"

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts blanks around the number and a plus sign before it: " +12" gives 12, while "+" and "12a"
// are refused and leave *id untouched.
bool SubscriptionLineId(std::string_view line, int* id) {
  line = Trim(line);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return false;
  int value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end != line.data() + line.size()) return false;
  *id = value;
  return true;
}

std::vector<std::string> TSubscriptions::ParseLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view line = Trim(bytes.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    // The last line may lack a line break. Without this exit end + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

bool TSubscriptions::Load(const std::string& fileName) {
  // Cleared first, so a failed load leaves an empty list and not the previous one.
  lines_.clear();
  const std::string native = plat::OsPath(fileName);
  if (native.empty()) return false;
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);  // native path
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Ten short lines at most are meant; a file grown beyond reason is read only so far.
  std::string bytes;
  char buf[4096];
  ssize_t n = 0;
  while (bytes.size() < kMaxFileBytes && (n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, size_t(n));
  ::close(fd);
  // After a short read the last block can run past the limit.
  if (bytes.size() > kMaxFileBytes) bytes.resize(kMaxFileBytes);
  lines_ = ParseLines(bytes);
  return true;
}

bool TSubscriptions::Save(const std::string& fileName) const {
  const std::string native = plat::OsPath(fileName);
  if (native.empty()) return false;
  std::string bytes;
  for (const std::string& line : lines_) bytes += line + "\r\n";
  // Written beside the target, so the rename stays on one file system and replaces the file in one
  // step; a failed write leaves the old file as it was.
  const std::string temp = native + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);  // native path
    out << bytes;
    // Pushes the buffered bytes out, so that a write error shows in the check below.
    out.flush();
    if (!out) {
      out.close();
      std::remove(temp.c_str());  // native path
      return false;
    }
  }
  if (std::rename(temp.c_str(), native.c_str()) != 0) {  // native path
    std::remove(temp.c_str());                           // native path
    return false;
  }
  plat::NoteNativeNameAdded(native);
  return true;
}

int TSubscriptions::IndexOf(int paperId) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    int id = 0;
    if (SubscriptionLineId(lines_[i], &id) && id == paperId) return static_cast<int>(i);
  }
  return -1;
}

void TSubscriptions::RemoveRepeats() {
  std::vector<std::string> kept;
  for (const std::string& line : lines_) {
    int id = 0;
    bool repeated = false;
    for (const std::string& k : kept) {
      int other = 0;
      // Lines with an id are compared by number, others by text, so "+5" repeats "5". The first of
      // them stays.
      if (SubscriptionLineId(line, &id) ? SubscriptionLineId(k, &other) && other == id : k == line) {
        repeated = true;
        break;
      }
    }
    if (!repeated) kept.push_back(line);
  }
  lines_ = std::move(kept);
}

// Returns 1 when saved, 2 when already listed, 0 when the list is full and -1 for the id -1. A
// missing file counts as empty, so the first subscription creates it.
int AddSubscription(const std::string& fileName, int paperId) {
  if (paperId == -1) return -1;
  TSubscriptions list;
  list.Load(fileName);
  if (list.IndexOf(paperId) >= 0) return 2;
  // A file grown past the limit by hand stays full.
  if (list.Lines().size() >= kMaxSubscriptions) return 0;
  list.Lines().push_back(std::to_string(paperId));
  return list.Save(fileName) ? 1 : kSubscriptionWriteFailed;
}

int RemoveSubscription(const std::string& fileName, int paperId) {
  if (paperId == -1) return -1;
  TSubscriptions list;
  list.Load(fileName);
  const int i = list.IndexOf(paperId);
  // Here 2 means the paper was not listed, and the file is not rewritten.
  if (i < 0) return 2;
  list.Lines().erase(list.Lines().begin() + i);
  return list.Save(fileName) ? 1 : kSubscriptionWriteFailed;
}

std::string SubscribesFile() { return plat::GetProgramDir() + kSubscribesFileName; }
