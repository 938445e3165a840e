/*
 * Finds out which mounted file system a path lives on and what it is like, then uses that to check
 * the disks of a spanned archive. Paths are resolved to their mount point, and the mount table,
 * statvfs and /sys supply space, label, type and write state. A drive examination runs these
 * queries in a fixed order, stores the answers in its own fields and lets callbacks decide whether
 * to retry. The spanned-set code repeats such examinations while its owner's events ask for disks,
 * guided by a counter that selects the disk wanted next. Its failures set the owner's cancel flag.
 */
#include "freshet/archive/akw_disk.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "freshet/archive/akw_base.h"
#include "freshet/archive/akw_stream.h"
#include "platform/files.h"

namespace akw {

namespace {

// The cast matters because toupper is undefined for negative values, which a plain char above 127
// can have.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Mount table entry: mount point, file-system type, source, device number.
struct MountEntry {
  std::string point, fstype, source;
  unsigned major = 0, minor = 0;
};

// The mount table writes blanks and backslashes in paths as a backslash and three octal digits.
// "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a space. An incomplete sequence is copied as it
// stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out.push_back(char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The longest mount point that contains the path wins: for /mnt/usb/a both / and /mnt/usb match,
// and /mnt/usb is kept. The character after the prefix must be a slash, so /mnt/usb2 does not
// count as lying under /mnt/usb.
bool FindMount(const std::string& osPath, MountEntry& best) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, point, opts, f;
    if (!(ls >> id >> parent >> dev >> root >> point >> opts)) continue;
    // The number of optional fields varies from line to line; the lone "-" ends them, and the type
    // and source follow it.
    while (ls >> f && f != "-") {
    }
    MountEntry e;
    if (!(ls >> e.fstype >> e.source)) continue;
    e.point = Unescape(point);
    if (std::sscanf(dev.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
    const std::string& p = e.point;
    const bool under =
        p == "/" || osPath == p ||
        (osPath.compare(0, p.size(), p) == 0 && osPath.size() > p.size() && osPath[p.size()] == '/');
    // With >= a later entry for the same mount point replaces the earlier one, as a file system
    // mounted on top hides the one below.
    if (under && (!found || p.size() >= best.point.size())) {
      best = e;
      found = true;
    }
  }
  return found;
}

// The longest existing ancestor of a path, resolved.
std::string Resolve(const std::string& osPath) {
  // The file may not exist yet, so the last component is dropped until realpath succeeds:
  // /mnt/usb/new/a.zip may resolve as /mnt/usb. The result is empty when no slash is left or even
  // / fails.
  std::string p = osPath;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return buf;  // native path
    size_t s = p.find_last_of('/');
    if (s == std::string::npos || p == "/") return "";
    p = s == 0 ? "/" : p.substr(0, s);
  }
}

std::string LabelOf(const MountEntry& m) {
  // /dev/disk/by-label holds one link per labelled device, named by its escaped label.
  struct stat target;
  // Sources that are not block devices, such as tmpfs or a network share, have no label here. The
  // links are later matched by device number, so the spelling of the source does not matter.
  if (::stat(m.source.c_str(), &target) != 0 || !S_ISBLK(target.st_mode)) return "";  // native path
  DIR* d = ::opendir("/dev/disk/by-label");
  if (!d) return "";
  std::string label;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    struct stat st;
    if (n == "." || n == ".." || ::stat(("/dev/disk/by-label/" + n).c_str(), &st) != 0 ||  // native path
        st.st_rdev != target.st_rdev)
      continue;
    for (size_t i = 0; i < n.size(); ++i) {
      // A label link spells a space as \x20. "PKBACK#\x20002" thus becomes "PKBACK# 002", the form
      // that DiskNumberFromLabel looks for.
      if (n[i] == '\\' && i + 3 < n.size() && n[i + 1] == 'x' && std::isxdigit((unsigned char)n[i + 2]) &&
          std::isxdigit((unsigned char)n[i + 3])) {
        label.push_back(char(std::stoi(n.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        label.push_back(n[i]);
      }
    }
    break;
  }
  ::closedir(d);
  return label;
}

}  // namespace

// ---- Linux drives

std::string TLinuxDriveQuery::DriveRoot(const std::string& path) {
  std::string os = plat::OsPath(path);
  // A relative path is anchored at the current directory, and an empty one stands for that
  // directory itself.
  if (os.empty() || os[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return "";
    os = std::string(cwd) + (os.empty() ? "" : "/" + os);
  }
  const std::string real = Resolve(os);
  MountEntry m;
  if (real.empty() || !FindMount(real, m)) return "";
  return m.point;
}

bool TLinuxDriveQuery::DiskSpace(const std::string& root, uint64_t& freeBytes, uint64_t& totalBytes) {
  struct statvfs v;
  if (root.empty() || ::statvfs(root.c_str(), &v) != 0) return false;  // native path
  // f_bavail leaves out blocks reserved for privileged users. Widening before the multiplication
  // keeps large drives from overflowing where the field is 32 bits wide.
  freeBytes = uint64_t(v.f_bavail) * v.f_frsize;
  totalBytes = uint64_t(v.f_blocks) * v.f_frsize;
  return true;
}

// A read-only mount is the medium refusing writes; a folder we may not write to is not.
// Nothing is created on the drive.
TWriteProbe TLinuxDriveQuery::ProbeWrite(const std::string& root) {
  struct statvfs v;
  // A failed query is not taken for write protection, so ExamineDrive does not ask for another
  // medium because of it.
  if (::statvfs(root.c_str(), &v) != 0) return TWriteProbe::NotWritable;  // native path
  if (v.f_flag & ST_RDONLY) return TWriteProbe::WriteProtected;
  return ::access(root.c_str(), W_OK) == 0 ? TWriteProbe::Writable : TWriteProbe::NotWritable;  // native path
}

bool TLinuxDriveQuery::VolumeInformation(const std::string& root, TVolumeInfo& info, std::string& errorText) {
  struct statvfs v;
  if (::statvfs(root.c_str(), &v) != 0) {  // native path
    // errno is turned into text at once, before another call can change it.
    errorText = std::generic_category().message(errno);
    return false;
  }
  MountEntry m;
  if (!FindMount(root, m)) {
    errorText = "no mount entry";
    return false;
  }
  info.Label = LabelOf(m);
  // Only the low 32 bits of the file system id are kept, which fit the eight digits of SerialText.
  info.Serial = uint32_t(v.f_fsid);
  info.FileSystem = Upper(m.fstype);
  info.Flags = uint32_t(v.f_flag);
  info.MaxComponentLength = uint32_t(v.f_namemax);
  return true;
}

TDriveType TLinuxDriveQuery::DriveType(const std::string& root) {
  struct stat st;
  const bool folder = !root.empty() && ::stat(root.c_str(), &st) == 0;  // native path: a mount point
  if (!folder || !S_ISDIR(st.st_mode)) return dtNoRootDir;
  MountEntry m;
  if (!FindMount(root, m)) return dtUnknown;
  const std::string& t = m.fstype;
  // The file-system type is judged before the removable flag, because network and memory file
  // systems have no block device to ask.
  if (t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "smbfs" ||
      t.rfind("fuse.sshfs", 0) == 0)
    return dtRemote;
  if (t == "tmpfs" || t == "ramfs") return dtRamDisk;
  if (t == "iso9660" || t == "udf") return dtCdRom;
  // Removable flag of the block device, or of the disk a partition belongs to.
  char p[128];
  // A partition has no removable file of its own. For 8:1 the first path then fails, and the
  // second goes up from the partition's directory to that of its disk.
  for (const char* fmt : {"/sys/dev/block/%u:%u/removable", "/sys/dev/block/%u:%u/../removable"}) {
    std::snprintf(p, sizeof p, fmt, m.major, m.minor);
    std::ifstream f(p);  // native path
    int flag = 0;
    if (f >> flag) return flag ? dtRemovable : dtFixed;
  }
  return dtFixed;
}

// ---- drive examination

TDiskManager::TDiskManager() { Drives = std::make_shared<TLinuxDriveQuery>(); }

void TDiskManager::Report(int code) {
  if (ReportError) ReportError(DrivePath, "", DrivePath, code);
}

// "PKBACK# 002" leaves "002" and gives 2. Searching from the end makes the last mark count when a
// label holds several.
int DiskNumberFromLabel(const std::string& label) {
  static const std::string kMark = "PKBACK# ";
  size_t p = label.rfind(kMark);
  if (p == std::string::npos) return 0;
  std::string rest = label.substr(p + kMark.size());
  if (rest.empty()) return -1;
  // Nine digits give at most 999999999, which fits an int, so stoi cannot overflow.
  if (rest.size() > 9) return 0;
  for (char c : rest)
    if (c < '0' || c > '9') return 0;
  return std::stoi(rest);
}

// The fields are filled step by step, so after a false return those not yet reached still describe
// the drive examined before. Callers must check the result before using DiskNumber.
bool TDiskManager::ExamineDrive(const std::string& path) {
  const bool unc = path.size() > 2 && path[0] == '\\' && path[1] == '\\';
  DrivePath = Drives->DriveRoot(path);
  const std::string& root = DrivePath;
  // Network paths that start with two backslashes skip the readiness and write-protection checks.
  if (!unc) {
    uint64_t fb = 0, tb = 0;
    while (!Drives->DiskSpace(root, fb, tb)) {
      if (!OnNotReady) {
        Report(errNotAccessible);
        return false;
      }
      // Starting from true means that a handler which leaves the flag alone ends the loop instead
      // of retrying forever.
      bool cancel = true;
      OnNotReady(Context, cancel);
      if (cancel) {
        Report(errUserCanceled);
        return false;
      }
    }
    // Only WriteProtected is held up here; a root that is NotWritable for lack of permission
    // passes.
    while (Drives->ProbeWrite(root) == TWriteProbe::WriteProtected) {
      if (!OnWriteProtected) {
        Report(errWriteProtected);
        return false;
      }
      bool cancel = true;
      OnWriteProtected(Context, cancel);
      if (cancel) {
        Report(errUserCanceled);
        return false;
      }
    }
  }
  TVolumeInfo vi;
  std::string why;
  while (!Drives->VolumeInformation(root, vi, why)) {
    TMsgBoxResult r = TMsgBoxResult::Cancel;
    if (MessageBox) r = MessageBox(ApplicationTitle, Upper(root) + "is not accessible\r\n\r\n" + why, true);
    if (r != TMsgBoxResult::Retry) {
      Report(errNotAccessible);
      return false;
    }
  }
  VolumeLabel = vi.Label;
  SerialNumber = vi.Serial;
  // Eight digits and the terminating zero; 0x1A2B becomes "00001A2B".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", vi.Serial);
  SerialText = hex;
  FileSystemName = vi.FileSystem;
  FileSystemFlags = vi.Flags;
  MaxComponentLength = vi.MaxComponentLength;
  const int disk = DiskNumberFromLabel(vi.Label);
  if (disk < 0) return false;
  DiskNumber = disk;
  DriveType = Drives->DriveType(root);
  if (DriveType == dtNoRootDir) {
    Report(errNotAccessible);
    return false;
  }
  // Asked again because network paths skipped the first query. A failure at this point only zeroes
  // both sizes.
  if (!Drives->DiskSpace(root, FreeBytes, TotalBytes)) FreeBytes = TotalBytes = 0;
  // Indexed by the TDriveType value, so the order must follow that enum: dtRemovable is 2 and
  // gives "Floppy".
  static const char* const kTypeNames[] = {"Unknown", "None", "Floppy", "Fixed", "Network", "CD-ROM", "RAM"};
  DriveTypeName = DriveType <= dtRamDisk ? kTypeNames[DriveType] : "Unknown";
  FloppyKind = -1;
  if (DriveType == dtRemovable) {
    // A negative kind changes the name to "Unknown", while 0 keeps "Floppy" from the table.
    FloppyKind = Drives->FloppyKind(root);
    if (FloppyKind < 0)
      DriveTypeName = "Unknown";
    else if (FloppyKind == 1 || FloppyKind == 2)
      DriveTypeName = "5¼ Floppy";
    else if (FloppyKind > 2)
      DriveTypeName = "3½ Floppy";
  }
  return true;
}

// ---- spanned sets

TDiskSpannObj::TDiskSpannObj(TZipCommon* owner) : Owner(owner) {}

bool TDiskSpannObj::Fail() {
  // The flag itself, not the setter: the failure was reported already.
  Owner->FCancel = true;
  return false;
}

// The wanted disk is recognised by a header signature at the offset. A failed examination does not
// reject it by itself; the result counts only when the file is too short to look at.
bool TDiskSpannObj::VerifyDisk(int64_t offset) {
  const bool examined = Owner->DiskManager.ExamineDrive(Owner->GetArchiveFile());
  auto s = TFileStream::Open(Owner->GetArchiveFile());
  if (!s) {
    Owner->ReportError(Owner->OutputName, "", Owner->GetArchiveFile(), errOpenFile);
    return false;
  }
  // With fewer than 30 bytes from the offset on, a spanned set falls back on the label number: for
  // offset 100 and size 120, disk 3 needs a label ending in "PKBACK# 003". Other archive types are
  // accepted.
  if (s->Size() < offset + 30) {
    if (Owner->GetArcType() == atZipDS) return examined && Owner->DiskManager.DiskNumber == DiskCounter;
    return true;
  }
  uint8_t sig[4];
  if (s->ReadAt(offset, sig, 4) != 4) return false;
  return IsStdCentralHeaderSig(sig) || IsStdLocalHeaderSig(sig) || IsSpanMarkerSig(sig);
}

// Successive calls walk through the set by DiskCounter: 0 asks for the last disk and sets 1, 1
// asks for the first and sets 2, and from then on each success adds one. The old stream is dropped
// first, so the caller holds none if the call fails.
bool TDiskSpannObj::GetDisk(std::unique_ptr<TArcStream>& stream, int64_t offset) {
  stream.reset();
  const char* needed = DiskCounter == 0   ? "OnGetZipLastDisk"
                       : DiskCounter == 1 ? "OnGetZipFirstDisk"
                                          : "OnGetZipNextDisk";
  const bool assigned = DiskCounter == 0   ? bool(Owner->OnGetZipLastDisk)
                        : DiskCounter == 1 ? bool(Owner->OnGetZipFirstDisk)
                                           : bool(Owner->OnGetZipNextDisk);
  // The event must be assigned even if the right disk is already in the drive.
  if (!assigned) {
    Owner->ReportError(Owner->OutputName, needed, Owner->GetArchiveFile(), errEventMissing);
    return Fail();
  }
  if (DiskCounter == 0) {
    const std::string file = Owner->GetArchiveFile();
    // Cleared so that an ending record found earlier cannot satisfy the loop below.
    Owner->FoundHeaders = {};
    Owner->SetArchiveFile(file);
    while (!Owner->FoundHeaders.Has(htEnding)) {
      bool cancel = true;
      Owner->OnGetZipLastDisk(Owner, cancel);
      if (cancel) return Fail();
      Owner->SetArchiveFile(file);
    }
    if (!IsRecognised(Owner->GetArcType())) return Fail();
    if (Owner->GetArchiveFile().empty()) Owner->SetArchiveFile(file);
    DiskCounter = 1;
  } else if (DiskCounter == 1) {
    // The disk is verified before anyone is asked, so one already in place is accepted without an
    // event. The counter moves on only afterwards, as VerifyDisk compares the label with it.
    while (!VerifyDisk(offset)) {
      bool cancel = true;
      Owner->OnGetZipFirstDisk(Owner, cancel);
      if (cancel) return Fail();
    }
    ++DiskCounter;
  } else {
    while (!VerifyDisk(offset)) {
      bool cancel = true;
      Owner->OnGetZipNextDisk(Owner, std::to_string(DiskCounter), cancel);
      if (cancel) return Fail();
    }
    ++DiskCounter;
  }
  stream = TFileStream::Open(Owner->GetArchiveFile());
  if (!stream) {
    Owner->ReportError(Owner->OutputName, "", Owner->GetArchiveFile(), errOpenFile);
    return Fail();
  }
  // The size follows the disk now open, since each disk holds its own part of the archive.
  Owner->ArchiveSize = stream->Size();
  return true;
}

// For "d:\x.zip" with c = 5, volume 2 is "d:\x.z02" and volume 5 is the archive itself. A dot
// before the last backslash belongs to a folder, so "d:\a.b\set" becomes "d:\a.b\set.z01" for
// volume 1.
std::string SplitVolumeName(const std::string& archiveFile, int n, int c) {
  if (n >= c) return archiveFile;
  size_t slash = archiveFile.find_last_of('\\');
  size_t dot = archiveFile.find_last_of('.');
  std::string base = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                         ? archiveFile
                         : archiveFile.substr(0, dot);
  char num[16];
  std::snprintf(num, sizeof num, "%02d", n);
  return base + ".z" + num;
}

}  // namespace akw
