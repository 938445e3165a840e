#pragma once
// The text of a private profile (INI) file as lines, with the lookups and edits of the profile
// functions. Parsing never fails: a line that is neither a section header nor a key is kept and
// ignored. Not exported.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat::internal {

struct ProfileLine {
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" for a last line without one
};

struct ProfileDoc {
  std::string bom;
  std::vector<ProfileLine> lines;
  std::string eol = "\r\n";  // line end for new lines: as the file has them, CR LF for a new file
};

bool IsBlank(char c);
std::string_view Trim(std::string_view s);

void ParseDoc(std::string_view bytes, ProfileDoc& doc);
std::string SerializeDoc(const ProfileDoc& doc);
// The value of the key (matching quotes removed); false when the section, the key or its '=' is
// missing.
bool LookUp(const ProfileDoc& doc, std::string_view app, std::string_view key, std::string& value);
std::vector<std::string> SectionNames(const ProfileDoc& doc);
std::vector<std::string> KeyNames(const ProfileDoc& doc, std::string_view app);
// WritePrivateProfileString's change: null key removes the section, null value the key.
void ApplyWrite(ProfileDoc& doc, std::string_view app, const char* key, const char* value);
// Bytes of `text` that fit in `room` without cutting a double-byte character in two.
std::size_t FitLength(std::string_view text, std::size_t room);

}  // namespace plat::internal
