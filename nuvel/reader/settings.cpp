/*
 * Reads and writes the settings file through the profile layer and adds a stricter reading of
 * integers. The two Load methods fill their public fields from the file and the Save methods write
 * them back under the same sections and keys. TMorvexIni::Load also sets the process-wide skin
 * folder and creates the PDF folder, so it has to run before SkinFolder() is of use.
 */
#include "nuvel/reader/settings.h"

#include <cctype>
#include <climits>

#include "platform/files.h"
#include "platform/profile.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

void WriteInt(const std::string& file, const char* section, const char* key, int64_t v) {
  plat::WritePrivateProfileString(section, key, std::to_string(v).c_str(), file.c_str());
}

}  // namespace

int32_t ParseSettingsInt(const std::string& raw, int32_t def) {
  std::string t = Trim(raw);
  size_t i = 0;
  bool negative = false;
  // The sign stands before the base prefix: "-$10" gives -16, while "$-10" meets a non-digit and
  // gives the default.
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  int base = 10;
  if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing is left after trimming, or only a sign or a prefix such as "0x".
  if (i >= t.size()) return def;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    int d;
    if (std::isdigit(c))
      d = c - '0';
    else if (base == 16 && std::isxdigit(c))
      d = std::tolower(c) - 'a' + 10;
    else
      return def;
    // The limit below is checked after each digit, so v stays within 32 bits before the next
    // multiplication and cannot overflow 64. The decimal limit is one above INT32_MAX to let
    // "-2147483648" through; the same digits without the sign fail the last range check.
    v = v * base + d;
    // Hexadecimal texts name the 32 bits as they are ("0xFFFFFFFF" is -1).
    if (v > (base == 16 ? int64_t(UINT32_MAX) : int64_t(INT32_MAX) + 1)) return def;
  }
  if (base == 16 && !negative) return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int32_t>(v);
}

int32_t ReadSettingsInt(const std::string& file, const char* section, const char* key, int32_t def) {
  // The profile layer's own integer reading takes a leading number; a value that is not
  // wholly a number takes the default here.
  static const char kMissing[] = "\x01missing";
  // The marker passed as default tells a missing key from one that is present but empty.
  std::string v = plat::GetPrivateProfileString(section, key, kMissing, file);
  if (v == kMissing) return def;
  return ParseSettingsInt(v, def);
}

std::string ReadSettingsString(const std::string& file, const char* section, const char* key,
                               const std::string& def) {
  return plat::GetPrivateProfileString(section, key, def, file);
}

// Empty until TMorvexIni::Load assigns it; the reference lets callers see a later change.
std::string& SkinFolder() {
  static std::string folder;
  return folder;
}

TMorvexIni::TMorvexIni(std::string fileName) : fileName_(std::move(fileName)) {}

void TMorvexIni::Load() {
  const std::string prog = plat::GetProgramDir();
  skinpath = ReadSettingsString(fileName_, "skin", "skinpath", "classic");
  SkinFolder() = prog + "skin\\" + skinpath + "\\";
  PdfFolder = ReadSettingsString(fileName_, "UserConfig", "PdfFolder", prog + "pdf/");
  // The default above covers only a missing key; this covers one that is there but blank.
  if (Trim(PdfFolder).empty()) PdfFolder = prog + "pdf/";
  if (!plat::DirectoryExists(PdfFolder))
    plat::CreateDirectory(PdfFolder);  // one level; failure left to start-up
  FolderSize = ReadSettingsInt(fileName_, "UserConfig", "FolderSize", 500);
  ClosePrompt = ReadSettingsInt(fileName_, "UserConfig", "ClosePrompt", 1) != 0;
  CloseMin = ReadSettingsInt(fileName_, "UserConfig", "CloseMin", 1) != 0;
  nPdfSize = ReadSettingsInt(fileName_, "CFGSYSTEM", "nPdfSize", 24);
  nPdfLevel = ReadSettingsInt(fileName_, "CFGSYSTEM", "nPdfLevel", 128);
}

void TMorvexIni::Save() const {
  const char* f = fileName_.c_str();
  plat::WritePrivateProfileString("skin", "skinpath", skinpath.c_str(), f);
  plat::WritePrivateProfileString("UserConfig", "PdfFolder", PdfFolder.c_str(), f);
  WriteInt(fileName_, "UserConfig", "FolderSize", FolderSize);
  WriteInt(fileName_, "UserConfig", "ClosePrompt", ClosePrompt ? 1 : 0);
  WriteInt(fileName_, "UserConfig", "CloseMin", CloseMin ? 1 : 0);
  WriteInt(fileName_, "CFGSYSTEM", "nPdfSize", nPdfSize);
  WriteInt(fileName_, "CFGSYSTEM", "nPdfLevel", nPdfLevel);
}

// In an existing file a missing key resets its field to the default given here, whatever the field
// held before.
void TProxyIni::Load(const std::string& fileName) {
  if (!plat::FileExists(fileName)) return;
  ProxyType = ReadSettingsInt(fileName, "IPConfig", "ProxyType", 0);
  ProxyServer = ReadSettingsString(fileName, "IPConfig", "ProxyServer", "127.0.0.1");
  ProxyPort = ReadSettingsInt(fileName, "IPConfig", "ProxyPort", 1080);
  ProxyUserName = ReadSettingsString(fileName, "IPConfig", "ProxyUserName", "anonymous");
  ProxyPsw = ReadSettingsString(fileName, "IPConfig", "ProxyPsw", "none");
}

bool TProxyIni::Save(const std::string& fileName) const {
  const char* f = fileName.c_str();
  bool ok = plat::WritePrivateProfileString("IPConfig", "ProxyType", std::to_string(ProxyType).c_str(), f);
  // &= does not short-circuit, so the remaining keys are still written after one fails; the result
  // is true only when all five writes succeeded.
  ok &= plat::WritePrivateProfileString("IPConfig", "ProxyServer", ProxyServer.c_str(), f) != 0;
  ok &= plat::WritePrivateProfileString("IPConfig", "ProxyPort", std::to_string(ProxyPort).c_str(), f) != 0;
  ok &= plat::WritePrivateProfileString("IPConfig", "ProxyUserName", ProxyUserName.c_str(), f) != 0;
  ok &= plat::WritePrivateProfileString("IPConfig", "ProxyPsw", ProxyPsw.c_str(), f) != 0;
  return ok;
}

int32_t UsedQuotaMB(int32_t folderSize) { return folderSize < 50 ? 50 : folderSize; }

int32_t LargestZoomFromScale(int32_t maxPaneScale) {
  if (maxPaneScale < 1 || maxPaneScale > 10) maxPaneScale = 3;
  // A scale of 3 gives 2501, and 10 gives 9501.
  return maxPaneScale * 1000 - 499;
}
