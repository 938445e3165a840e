/*
 * Keeps the shared folders and files in an XML file and compares paths with its entries. Sharing
 * or unsharing a path puts a separator at its end, refuses system folders, loads the file into a
 * Doc, looks for a related entry through Relate and saves the whole document. No document outlives
 * a call, so the file is the only copy of the list. Files are stored with a trailing separator as
 * folders are; the flag attribute tells them apart.
 */
#include "perchlight/share_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>

#include "perchlight/tray_log.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The path compared as the share list compares: ASCII upper case, every separator '\'.
std::string Key(std::string_view path) {
  std::string out(path);
  // Both bytes of a double-byte character are kept, since a trail byte may have the value of a
  // lower-case letter. "c:/Tmp/" becomes "C:\TMP\".
  for (size_t i = 0; i < out.size(); ++i) {
    auto b = static_cast<uint8_t>(out[i]);
    if (plat::IsDBCSLeadByte(b) && i + 1 < out.size()) {
      ++i;
      continue;
    }
    if (b == '/') out[i] = '\\';
    if (b >= 'a' && b <= 'z') out[i] = static_cast<char>(b - 32);
  }
  return out;
}

bool Native(std::string_view path, std::string& native) { return plat::ResolveNativePath(path, native); }

// lstat describes a link itself, neither file nor folder, so links add nothing and cannot lead
// round in circles. A folder that cannot be opened counts 0.
uint32_t CountIn(const std::string& native, int depthLeft) {
  DIR* dir = opendir(native.c_str());  // native path
  if (!dir) return 0;
  uint32_t n = 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = native + "/" + name;
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) continue;  // native path
    if (S_ISREG(st.st_mode))
      ++n;
    else if (S_ISDIR(st.st_mode) && depthLeft > 0)
      n += CountIn(child, depthLeft - 1);
  }
  closedir(dir);
  return n;
}

// An empty text makes NewEntry leave the attribute out, and Entries reads a missing level as 0.
std::string LevelText(int level) { return level == 1 ? "1" : level == 2 ? "2" : ""; }

}  // namespace

// The walk starts at the front because only the pairing of lead and trail bytes tells what a final
// 0x5C is.
bool EndsInSeparator(std::string_view path) {
  bool sep = false;
  for (size_t i = 0; i < path.size(); ++i) {
    auto b = static_cast<uint8_t>(path[i]);
    if (plat::IsDBCSLeadByte(b) && i + 1 < path.size()) {
      ++i;
      sep = false;
      continue;
    }
    sep = IsSep(path[i]);
  }
  return sep;
}

std::string WithSeparator(std::string_view path) {
  std::string out(path);
  if (!EndsInSeparator(out)) out += (!out.empty() && out[0] == '/') ? '/' : '\\';
  return out;
}

std::string WithoutSeparator(std::string_view path) {
  std::string out(path);
  if (out.size() > 1 && EndsInSeparator(out)) out.pop_back();
  return out;
}

bool IsDriveRoot(std::string_view path) {
  if ((path.size() == 2 || (path.size() == 3 && IsSep(path[2]))) && path[0] >= 'A' && path[0] <= 'Z' &&
      path[1] == ':')
    return true;
  if (path.empty() || path[0] != '/') return false;
  std::string native;
  if (!Native(path, native)) return false;
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native == "/") return false;
  struct stat self {
  }, parent{};
  if (stat(native.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;  // native path
  if (stat((native + "/..").c_str(), &parent) != 0) return false;                // native path
  // A mounted file system has another device number than the directory above it.
  return self.st_dev != parent.st_dev;
}

bool IsSystemFolder(std::string_view path) {
  if (!path.empty() && path[0] == '/') {
    std::string p(path);
    for (char& c : p)
      if (c == '\\') c = '/';
    std::string bare = p;
    if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    // These are refused only as such; "/usr/share/x" passes.
    if (bare == "/" || bare == "//" || bare == "/usr" || bare == "/opt") return true;
    for (const char* below : {"/etc", "/boot", "/dev", "/proc", "/sys", "/run", "/var"}) {
      std::string_view b(below);
      // The prefix must end at a name's end: "/etc/ssl" is refused, "/etcetera" is not.
      if (p.compare(0, b.size(), b) == 0 && (p.size() == b.size() || p[b.size()] == '/')) return true;
    }
    return false;
  }
  if (path.size() < 2) return false;
  // Dropping the first byte makes the tests hold for any drive letter. Program Files is refused
  // only itself, the Windows names with whatever follows them.
  std::string rest = Key(path.substr(1));
  if (rest == ":\\PROGRAM FILES" || rest == ":\\PROGRAM FILES\\") return true;
  return rest.rfind(":\\WINDOWS", 0) == 0 || rest.rfind(":\\WINNT", 0) == 0;
}

// A prefix counts only if it ends in a separator: entry "C:\a\" and path "c:/a/b/" give
// PathInsideEntry, while "C:\a\" and "C:\ab\" are unrelated.
PathRelation Relate(std::string_view entryDir, std::string_view path) {
  std::string e = Key(entryDir), n = Key(path);
  if (e == n) return PathRelation::Equal;
  if (n.size() > e.size() && n.compare(0, e.size(), e) == 0 && EndsInSeparator(e))
    return PathRelation::PathInsideEntry;
  if (e.size() > n.size() && e.compare(0, n.size(), n) == 0 && EndsInSeparator(n))
    return PathRelation::EntryInsidePath;
  return PathRelation::Unrelated;
}

uint32_t CountFiles(std::string_view path) {
  std::string native;
  if (!Native(WithoutSeparator(path), native)) return 0;
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;  // native path
  return CountIn(native, 4);
}

// A list in memory. `xml` owns the nodes and `root` points into it, so `root` is void once the
// document is cleared or loaded again.
struct ShareList::Doc {
  tinyxml2::XMLDocument xml;
  tinyxml2::XMLElement* root = nullptr;

  void New() {
    xml.Clear();
    // tinyxml2 does not convert to the declared encoding; the GBK bytes go out as they are. Trail
    // bytes start at 0x40, above the quotes, '&', '<' and '>', so escaping does not split a
    // character.
    xml.InsertEndChild(xml.NewDeclaration("xml version=\"1.0\" encoding=\"GB2312\""));
    root = xml.NewElement("rivlo");
    root->SetAttribute("func", "sharelist");
    xml.InsertEndChild(root);
  }
  tinyxml2::XMLElement* NewEntry(std::string_view dir, bool folder, int level) {
    auto* e = xml.NewElement("share");
    std::string d(dir);
    e->SetAttribute("dir", d.c_str());
    e->SetAttribute("count", std::to_string(CountFiles(dir)).c_str());
    e->SetAttribute("flag", folder ? "true" : "false");
    if (!LevelText(level).empty()) e->SetAttribute("level", LevelText(level).c_str());
    return e;
  }
  void Add(std::string_view dir, bool folder, int level) {
    root->InsertEndChild(NewEntry(dir, folder, level));
  }
};

namespace {

const char* Attr(const tinyxml2::XMLElement* e, const char* name) {
  const char* v = e->Attribute(name);
  return v ? v : nullptr;
}
// Only the exact text "false" marks a file; an entry with another flag or none is taken for a
// folder.
bool FlagFalse(const tinyxml2::XMLElement* e) {
  const char* f = e->Attribute("flag");
  return f && std::string_view(f) == "false";
}

}  // namespace

ShareList::ShareList(std::string file, std::function<void(const std::string&)> unparsable)
    : file_(std::move(file)), unparsable_(std::move(unparsable)) {}

// False may mean no file yet, one that cannot be opened or one that cannot be read. ShareFolder
// and ShareFile then begin a new list; the other operations give up.
bool ShareList::Load(Doc& doc) {
  std::string native;
  if (!Native(file_, native)) return false;
  FILE* f = fopen(native.c_str(), "rb");  // native path
  if (!f) return false;
  tinyxml2::XMLError err = doc.xml.LoadFile(f);
  fclose(f);
  if (err == tinyxml2::XML_SUCCESS) {
    doc.root = doc.xml.FirstChildElement("rivlo");
    if (doc.root) return true;
  }
  // A list we cannot read is kept aside, not overwritten by the next share.
  std::string aside = native + ".bad";
  if (rename(native.c_str(), aside.c_str()) == 0) {  // native path
    TrayLog("share list %s cannot be read (%s); kept as %s", native.c_str(), doc.xml.ErrorStr(),
            aside.c_str());
    if (unparsable_) unparsable_(aside);
  } else {
    TrayLog("share list %s cannot be read nor put aside", native.c_str());
  }
  return false;
}

// The data is flushed and synced before the rename, or a crash could leave the list's name on a
// file whose bytes never reached the disk. The temporary file lies beside the list because rename
// works only within one file system.
int ShareList::Save(Doc& doc) {
  std::string native;
  if (!Native(file_, native)) return 1;
  std::string temp = native + ".new";
  FILE* f = fopen(temp.c_str(), "wb");  // native path
  if (!f) return 1;
  tinyxml2::XMLError err = doc.xml.SaveFile(f);
  bool ok = err == tinyxml2::XML_SUCCESS && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // fclose stands first so that the file is closed even after a failed write.
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), native.c_str()) != 0) {  // native path
    unlink(temp.c_str());                                  // native path
    TrayLog("share list %s not saved", native.c_str());
    return 1;
  }
  return 0;
}

// The first related folder entry decides and ends the call. A result of 1 also covers a path that
// lies inside a shared folder already.
int ShareList::ShareFolder(std::string_view path) {
  std::string n = WithSeparator(path);
  if (IsSystemFolder(n)) return 1;
  int level = IsDriveRoot(n) ? 1 : 0;
  Doc doc;
  if (!Load(doc)) {
    doc.New();
    doc.Add(n, true, level);
    return Save(doc);
  }
  for (auto* e = doc.root->FirstChildElement("share"); e; e = e->NextSiblingElement("share")) {
    const char* dir = Attr(e, "dir");
    if (!dir || FlagFalse(e)) continue;
    switch (Relate(dir, n)) {
      case PathRelation::Unrelated:
        continue;
      case PathRelation::Equal:
        e->SetAttribute("count", std::to_string(CountFiles(n)).c_str());
        e->SetAttribute("flag", "true");
        return Save(doc);
      case PathRelation::PathInsideEntry:
        return 1;
      case PathRelation::EntryInsidePath:
        // This frees `e`; returning below keeps the loop from stepping on from it.
        doc.root->DeleteChild(e);
        doc.Add(n, true, level);
        return Save(doc);
    }
  }
  doc.Add(n, true, level);
  return Save(doc);
}

int ShareList::UnshareFolder(std::string_view path) {
  std::string n = WithSeparator(path);
  if (IsSystemFolder(n)) return 1;
  Doc doc;
  if (!Load(doc)) return 1;
  for (auto* e = doc.root->FirstChildElement("share"); e; e = e->NextSiblingElement("share")) {
    const char* dir = Attr(e, "dir");
    // Only an equal path is removed, so a folder inside a shared one gives 1. The flag is not
    // looked at.
    if (dir && Relate(dir, n) == PathRelation::Equal) {
      doc.root->DeleteChild(e);
      return Save(doc);
    }
  }
  return 1;
}

// The level is 0 without `withLevel`, else 1 for a drive root and 2 for other paths. As the file
// is compared as "D:\a\b.txt\", a listed folder "D:\a\" is seen to hold it and the result is 1.
int ShareList::ShareFile(std::string_view path, bool withLevel) {
  std::string n = WithSeparator(path);
  if (IsSystemFolder(n)) return 1;
  int level = withLevel ? (IsDriveRoot(n) ? 1 : 2) : 0;
  Doc doc;
  if (!Load(doc)) {
    doc.New();
    doc.Add(n, false, level);
    return Save(doc);
  }
  for (auto* e = doc.root->FirstChildElement("share"); e; e = e->NextSiblingElement("share")) {
    const char* dir = Attr(e, "dir");
    if (!dir) continue;
    switch (Relate(dir, n)) {
      case PathRelation::Unrelated:
        continue;
      case PathRelation::Equal:
        e->SetAttribute("count", std::to_string(CountFiles(n)).c_str());
        return Save(doc);
      case PathRelation::PathInsideEntry:
        return 1;
      case PathRelation::EntryInsidePath:
        if (!FlagFalse(e)) continue;
        doc.root->DeleteChild(e);
        doc.Add(n, false, level);
        return Save(doc);
    }
  }
  doc.Add(n, false, level);
  return Save(doc);
}

int ShareList::Prune() {
  Doc doc;
  if (!Load(doc)) return 1;
  for (auto* e = doc.root->FirstChildElement("share"); e;) {
    // Taken first, because deleting `e` frees the node that leads to the next one.
    auto* next = e->NextSiblingElement("share");
    if (FlagFalse(e)) doc.root->DeleteChild(e);
    e = next;
  }
  return Save(doc);
}

std::vector<ShareEntry> ShareList::Entries() {
  std::vector<ShareEntry> out;
  Doc doc;
  if (!Load(doc)) return out;
  for (auto* e = doc.root->FirstChildElement("share"); e; e = e->NextSiblingElement("share")) {
    const char* dir = Attr(e, "dir");
    if (!dir) continue;
    ShareEntry s;
    s.dir = dir;
    s.folder = !FlagFalse(e);
    const char* level = e->Attribute("level");
    std::string_view l = level ? level : "";
    s.level = l == "1" ? 1 : l == "2" ? 2 : 0;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace perchlight
