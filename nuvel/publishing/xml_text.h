#pragma once
// The XML of template and publish files: written by our own encoder in the fixed layouts,
// read with tinyxml2 under strict rules (one root and nothing after it, valid UTF-8, only
// characters XML allows, nesting at most 100 deep). Stored files may hold values unescaped: a
// bare "&" in a value is read as it stands; a bare "<" is an error.
#include <tinyxml2.h>

#include <string>
#include <string_view>

namespace publishing {

// Appends a value as it goes between tags: "&", "<", ">" and CR escaped, everything else as
// it is.
void AppendEscaped(std::string& out, std::string_view value);

// Appends <name>value</name>, the value escaped, after `prefix` (the template's layout puts a
// blank before each element); false, appending nothing, when the value holds a character XML
// cannot carry.
bool AppendElement(std::string& out, std::string_view prefix, std::string_view name, std::string_view value);

// True when `text` is valid UTF-8 made only of characters XML 1.0 allows.
bool IsXmlText(std::string_view text);

class XmlDocument {
 public:
  XmlDocument();
  // False with `error` set for anything but one well-formed root element.
  bool Parse(std::string_view text, std::string& error);
  const tinyxml2::XMLElement* Root() const { return doc_.RootElement(); }

 private:
  tinyxml2::XMLDocument doc_;
};

// The text of `parent`'s first child element named `name`; "" when there is none or it is empty.
std::string ChildText(const tinyxml2::XMLElement* parent, const char* name);
// The element's own text, "" when it has none.
std::string ElementText(const tinyxml2::XMLElement* element);

// Strict decimal numbers of the stored formats: an optional sign and digits, within range.
bool ParseInt32(std::string_view text, int32_t& value);

}  // namespace publishing
