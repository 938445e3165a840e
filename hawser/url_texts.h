#pragma once
// Texts of HTTP/FTP downloads: percent-coding, the code page conversions of URL paths, the URL a
// task actually downloads and the parts of an FTP URL. Everything here takes untrusted text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hawser {

// '%' and two hexadecimal digits (either case) become that byte; a '%' among the last two
// characters ends the text; other bytes stay. The result then goes through Utf8ToAnsi.
std::string UrlDecodeToAnsi(std::string_view text);
// Well-formed UTF-8 sequences become the system code page; bytes that are not UTF-8 (already
// GBK, or a cut sequence) stay as they are.
std::string Utf8ToAnsi(std::string_view text);
// GBK double-byte characters become UTF-8; a byte that does not start a valid pair stays.
std::string AnsiToUtf8(std::string_view text);
// AnsiToUtf8, then a blank becomes '+', the safe bytes stay and every other byte is "%XX".
std::string UrlEncodePath(std::string_view path);

// The URL a task downloads: an "http://" (else an "ftp://") URL embedded after the first
// character, up to the first '&' after it; otherwise the decoded text itself.
std::string TaskUrlOf(std::string_view given);

// True when the text holds a CR or LF, which would end a request line early.
bool HasLineBreak(std::string_view text);

struct FtpUrlParts {
  std::string user, password, directory, file, url, hostPort;
};
// "ftp://[user:password@]host[:port]/dir/file": the authority runs to the first '/', the user
// information to its last '@'. None for a URL without a path, user information without ':',
// or a part holding CR or LF. The anonymous login is filled in when no user is given.
std::optional<FtpUrlParts> SplitFtpUrl(std::string_view url);

// The source text's URL and referring page, split at its last '|'.
void SplitSourceText(std::string_view source, std::string* url, std::string* referer);

// The part of an "http://" URL after the host: host text and path (from the first '/').
// False without "http://" or without a path.
bool SplitHttpUrl(std::string_view url, std::string* host, std::string* path);

// The base name (between the last '/' and the last '.') and the lower-case extension of a URL.
void UrlBaseAndExtension(std::string_view url, std::string* base, std::string* extension);
// A base name usable as one file name: not empty, no separator, not "." or "..", no line break.
bool IsPlainFileName(std::string_view name);

}  // namespace hawser
