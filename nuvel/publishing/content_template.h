#pragma once
// A publish template: where an issue's page files lie, the publisher's ids and credentials,
// the content server and spare servers. Stored as one line of XML (*.ept) and as the template
// block of a publish file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tinyxml2.h"

namespace publishing {

struct TBakHost {
  std::string PdfAddr;
  std::string PutUserName;
  std::string PutPassword;
  bool operator==(const TBakHost&) const = default;
};

// The fixed array of the stored form: a template with more spare servers is refused.
inline constexpr std::size_t kMaxBakHosts = 51;

// Texts are UTF-8.
class TContentTemplate {
 public:
  std::string TemplateName;
  std::string LocalDir;
  std::string PaperName;
  int32_t CompanyID = 0;
  std::string E164Name;
  std::string Password;
  int32_t PaperID = 0;
  std::string PdfAddr;
  uint8_t eRule = 0;
  std::string PutContentUserName;
  std::string PutPassword;
  std::string strMainType;
  std::string strAdverURLHead;
  std::vector<TBakHost> BakHosts;
  std::string strPaperURL;

  int32_t BakHostCount() const { return static_cast<int32_t>(BakHosts.size()); }

  // The one-line XML text, values escaped; false when a value holds a character XML cannot
  // carry.
  bool EncodeXML(std::string& text) const;
  // Fills the template from an XML text; on any fault (not well-formed, a bad number, more
  // than 51 spare servers) nothing changes and `error` says why.
  bool DecodeXML(std::string_view text, std::string& error);
  // The element that holds the template, as inside a publish file's template block.
  bool DecodeElement(const tinyxml2::XMLElement* root, std::string& error);

  enum class LoadResult { Ok, Missing, Corrupt };
  LoadResult LoadFromFile(const std::string& nativePath, std::string& error);
  // The text and CR LF, written whole or not at all (mode 0600: it holds passwords).
  bool SaveToFile(const std::string& nativePath, std::string& error) const;

  bool operator==(const TContentTemplate&) const = default;
};

// The editor's checks, in the order they are made. `failed` is the first check that failed
// (1..10, the field to focus follows from it), 0 when all passed.
struct TTemplateInput {
  std::string TemplateName, LocalDir, CompanyID, PaperID, E164Name, Password, PdfAddr, AdverURLHead;
};
struct TInputCheck {
  int failed = 0;
  const char* message = "";
};
TInputCheck ValidateTemplateInput(const TTemplateInput& input);

// True when `url` begins with one of the given schemes ("http://", ...), case ignored.
bool HasScheme(std::string_view url, std::initializer_list<std::string_view> schemes);

}  // namespace publishing
