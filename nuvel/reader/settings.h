#pragma once
// The settings file "Morvex.ini" of the program folder: the reader's own part (TMorvexIni),
// read at start-up and written back at shutdown, and the proxy part (TProxyIni).
#include <cstdint>
#include <string>

// Integer of a settings value: decimal, or hexadecimal after "0x" or "$", with a sign; the
// default when the text is not wholly a number or does not fit 32 bits.
int32_t ParseSettingsInt(const std::string& text, int32_t def);
// A key of the settings file read as an integer, as above; the default when it is missing.
int32_t ReadSettingsInt(const std::string& file, const char* section, const char* key, int32_t def);
std::string ReadSettingsString(const std::string& file, const char* section, const char* key,
                               const std::string& def);

// Program folder + "skin\" + the skin name + "\", set by TMorvexIni::Load.
std::string& SkinFolder();

class TMorvexIni {
 public:
  explicit TMorvexIni(std::string fileName);
  void Load();
  void Save() const;

  const std::string& FileName() const { return fileName_; }

  bool ClosePrompt = true;
  bool CloseMin = true;
  int32_t FolderSize = 500;  // MB
  std::string PdfFolder;
  int32_t nPdfLevel = 128;
  int32_t nPdfSize = 24;
  std::string skinpath = "classic";

 private:
  std::string fileName_;
};

class TProxyIni {
 public:
  // Only when the file exists; otherwise the fields stay as they are.
  void Load(const std::string& fileName);
  bool Save(const std::string& fileName) const;

  int32_t ProxyType = 0;  // 0 none, 1 SOCKS4, 2 SOCKS4A, 3 SOCKS5, 4 HTTP CONNECT
  std::string ProxyServer = "127.0.0.1";
  int32_t ProxyPort = 1080;
  std::string ProxyUserName = "anonymous";
  std::string ProxyPsw = "none";
};

// Defaults of keys read elsewhere.
inline constexpr const char* kDefaultServerIP = "127.0.0.1";
inline constexpr const char* kSettingsFileName = "Morvex.ini";

// The quota in MB that start-up uses: values below 50 (negative ones too) give 50.
int32_t UsedQuotaMB(int32_t folderSize);
// The page view's largest zoom in thousandths from [CFGSYSTEM] MaxPaneScale; a scale
// outside 1..10 counts as 3.
int32_t LargestZoomFromScale(int32_t maxPaneScale);
