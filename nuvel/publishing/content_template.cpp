/*
 * Converts a template to and from its XML text, loads and saves that text as a file, and checks
 * what a user typed before it becomes a template. Saving encodes first and then replaces the file;
 * loading reads the file whole and passes through DecodeXML to DecodeElement, which also accepts
 * an element from inside a larger document. Both directions build their result in a local and hand
 * it over only on success. The input checks work on raw strings and share only HasScheme with
 * callers elsewhere.
 */
#include "nuvel/publishing/content_template.h"

#include <algorithm>
#include <cctype>

#include "nuvel/publishing/file_io.h"
#include "nuvel/publishing/xml_text.h"

namespace publishing {

namespace {

bool Element(std::string& out, const char* name, std::string_view value) {
  return AppendElement(out, " ", name, value);
}

// An element's value replaces the field only when present and not empty.
void ReadText(const tinyxml2::XMLElement* parent, const char* name, std::string& field) {
  // An absent and an empty element look the same here, so decoding over a filled template keeps
  // the old value in both cases.
  std::string v = ChildText(parent, name);
  if (!v.empty()) field = std::move(v);
}

// An empty or absent number counts as success and leaves the field alone; only text that
// ParseInt32 rejects stops the decoding.
bool ReadNumber(const tinyxml2::XMLElement* parent, const char* name, int32_t& field, std::string& error) {
  const std::string v = ChildText(parent, name);
  if (v.empty()) return true;
  if (!ParseInt32(v, field)) {
    error = std::string("bad number in ") + name;
    return false;
  }
  return true;
}

}  // namespace

bool TContentTemplate::EncodeXML(std::string& text) const {
  std::string out = "<Template>  <TemplateBasic>";
  // The chain stops at the first value that AppendElement refuses. eRule is a uint8_t, but
  // to_string promotes it to int, so 7 is written as the digit 7 and not as a control character.
  const bool ok =
      Element(out, "TemplateName", TemplateName) && Element(out, "LocalDir", LocalDir) &&
      Element(out, "PaperName", PaperName) && Element(out, "CompanyID", std::to_string(CompanyID)) &&
      Element(out, "E164Name", E164Name) && Element(out, "Password", Password) &&
      Element(out, "PaperID", std::to_string(PaperID)) && Element(out, "PdfAddr", PdfAddr) &&
      Element(out, "eRule", std::to_string(eRule)) &&
      Element(out, "PutContentUserName", PutContentUserName) && Element(out, "PutPassword", PutPassword) &&
      Element(out, "strMainType", strMainType) && Element(out, "strAdverURLHead", strAdverURLHead) &&
      Element(out, "strPaperURL", strPaperURL);
  if (!ok) return false;
  out += " </TemplateBasic>";
  for (const TBakHost& h : BakHosts) {
    out += " <BakHosts>";
    if (!Element(out, "PdfAddr", h.PdfAddr) || !Element(out, "PutUserName", h.PutUserName) ||
        !Element(out, "PutPassword", h.PutPassword))
      return false;
    out += " </BakHosts>";
  }
  out += " </Template>";
  text = std::move(out);
  return true;
}

bool TContentTemplate::DecodeXML(std::string_view text, std::string& error) {
  XmlDocument doc;
  if (!doc.Parse(text, error)) return false;
  return DecodeElement(doc.Root(), error);
}

// The root's own name is not checked, and child elements with unknown names are skipped.
bool TContentTemplate::DecodeElement(const tinyxml2::XMLElement* root, std::string& error) {
  if (!root) {
    error = "no root element";
    return false;
  }
  // Work goes on in a copy, so a fault halfway leaves this template whole. The copy also supplies
  // the values for elements that are missing, whereas the spare servers are cleared and come from
  // the XML alone.
  TContentTemplate t = *this;
  t.BakHosts.clear();
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string_view name = e->Name();
    if (name == "TemplateBasic") {
      // Set before the read below, so a missing or empty strMainType yields "1" instead of the
      // earlier value.
      t.strMainType.assign(1, '1');  // not = "1": GCC 12 warns of a false overlap there
      ReadText(e, "TemplateName", t.TemplateName);
      ReadText(e, "LocalDir", t.LocalDir);
      ReadText(e, "PaperName", t.PaperName);
      if (!ReadNumber(e, "CompanyID", t.CompanyID, error)) return false;
      ReadText(e, "E164Name", t.E164Name);
      ReadText(e, "Password", t.Password);
      if (!ReadNumber(e, "PaperID", t.PaperID, error)) return false;
      ReadText(e, "PdfAddr", t.PdfAddr);
      // Read at full width and range-checked before narrowing: 256 cast straight to uint8_t would
      // become 0 and pass unnoticed.
      int32_t rule = t.eRule;
      if (!ReadNumber(e, "eRule", rule, error)) return false;
      if (rule < 0 || rule > 255) {
        error = "bad number in eRule";
        return false;
      }
      t.eRule = static_cast<uint8_t>(rule);
      ReadText(e, "PutContentUserName", t.PutContentUserName);
      ReadText(e, "PutPassword", t.PutPassword);
      ReadText(e, "strMainType", t.strMainType);
      ReadText(e, "strAdverURLHead", t.strAdverURLHead);
      ReadText(e, "strPaperURL", t.strPaperURL);
    } else if (name == "BakHosts") {
      // Tested before the push, so the 51st server is still accepted and the 52nd fails the whole
      // decode.
      if (t.BakHosts.size() == kMaxBakHosts) {
        error = "more than 51 spare servers";
        return false;
      }
      TBakHost h;
      ReadText(e, "PdfAddr", h.PdfAddr);
      ReadText(e, "PutUserName", h.PutUserName);
      ReadText(e, "PutPassword", h.PutPassword);
      t.BakHosts.push_back(std::move(h));
    }
  }
  *this = std::move(t);
  return true;
}

TContentTemplate::LoadResult TContentTemplate::LoadFromFile(const std::string& nativePath,
                                                            std::string& error) {
  std::string text;
  switch (ReadWholeFile(nativePath, text, kMaxStoredFile, error)) {
    case ReadResult::Ok:
      break;
    case ReadResult::Missing:
      return LoadResult::Missing;
    // Every read failure other than a missing file counts as Corrupt, so a caller can treat only
    // true absence as a fresh start.
    default:
      return LoadResult::Corrupt;
  }
  return DecodeXML(text, error) ? LoadResult::Ok : LoadResult::Corrupt;
}

bool TContentTemplate::SaveToFile(const std::string& nativePath, std::string& error) const {
  std::string text;
  // Encoding comes before any file access, so a value that cannot be stored leaves the existing
  // file untouched.
  if (!EncodeXML(text)) {
    error = "a value holds a character XML cannot carry";
    return false;
  }
  text += "\r\n";
  return WriteFileReplacing(nativePath, text, error);
}

bool HasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (std::string_view s : schemes) {
    // Without this length test std::equal would read past the end of a short url.
    if (url.size() < s.size()) continue;
    if (std::equal(s.begin(), s.end(), url.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  }
  return false;
}

namespace {

bool Blank(std::string_view s) {
  // An empty string is blank too. The unsigned cast keeps UTF-8 bytes from 0x80 up from comparing
  // as negative, which would make Chinese text look blank.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// An address the uploader can reach: HTTP or the block protocol, on their own ports. The
// uploader goes to port 80 or 16000 whatever the address says, and has no FTP: such an address
// would fail every page of every upload.
bool IsUploadAddress(std::string_view url) {
  if (!HasScheme(url, {"http://", "morvextp://"})) return false;
  const std::string_view rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/')).find(':') == std::string_view::npos;
}

}  // namespace

TInputCheck ValidateTemplateInput(const TTemplateInput& in) {
  if (Blank(in.TemplateName)) return {1, "模板名称必须填写"};
  if (Blank(in.LocalDir)) return {2, "本地路径必须填写"};
  if (Blank(in.CompanyID)) return {3, "报刊单位ID必须填写"};
  if (Blank(in.PaperID)) return {4, "报刊ID必须填写"};
  if (Blank(in.E164Name)) return {5, "发布人用户名必须填写"};
  if (Blank(in.Password)) return {6, "密码必须填写"};
  if (Blank(in.PdfAddr)) return {7, "内容服务器PDF地址必须填写"};
  // The scheme is the address's beginning, whatever its case ("xhttpx" is no address).
  if (!IsUploadAddress(in.PdfAddr)) return {8, "内容服务器URL必须填写成 morvextp:// ,ftp:// 或 http:// 格式"};
  if (!IsUploadAddress(in.AdverURLHead))
    return {9, "广告存放URL必须填写成 类似 morvextp://,ftp:// 或 http:// 格式"};
  // Applies to the block protocol alone: the address must contain two backslashes in a row, since
  // the literal's four are escapes for two.
  if (HasScheme(in.PdfAddr, {"morvextp://"}) && in.PdfAddr.find("\\\\") == std::string::npos)
    return {10, "内容服务器URL必须填写成 类似 morvextp://localhost/c:\\\\test 格式"};
  return {};
}

}  // namespace publishing
