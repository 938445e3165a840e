#pragma once
// Names and addresses of a publish's files: joins with exactly one separator, the page files
// of a folder, and the checks a stored page name must pass.
#include <string>
#include <string_view>
#include <vector>

namespace publishing {

// `head`, one `separator` and `tail`; separators already at the end of `head` or the start of
// `tail` are not doubled. An empty `head` gives `tail`, an empty `tail` gives `head`.
std::string JoinPath(std::string_view head, std::string_view separator, std::string_view tail);

// The local file of a page: LocalDir '\' name.
std::string LocalPagePath(std::string_view localDir, std::string_view fileName);
// The upload address of a page: PdfAddr, the date folder and the name, joined with "\\" for a
// block-protocol address and '/' otherwise.
std::string RemotePagePath(std::string_view pdfAddr, std::string_view urlDir, std::string_view fileName);
// The part URL sent when publishing: the date folder '/' name.
std::string PartURL(std::string_view urlDir, std::string_view fileName);

// True when `name` ends in `extension` (".pdf"), case ignored.
bool HasExtension(std::string_view name, std::string_view extension);
// A page name as stored: a bare name ending in ".pdf", at most 255 bytes, without separators,
// ':', "..", or control characters. Anything else could make an upload read another file.
bool IsBarePageName(std::string_view name);
// The last element of a path in either form.
std::string_view FileNamePart(std::string_view path);

// The regular files of a native folder whose extension is ".pdf" in any case, sorted by name
// (UTF-8 names). Folders, links and other entries are left out.
std::vector<std::string> PageFilesIn(const std::string& nativeFolder);

// A UTF-8 path in Windows or POSIX form as the native path it names; false when it has no GBK
// form (the system's paths are GBK texts).
bool NativePathOf(std::string_view utf8Path, std::string& native);

}  // namespace publishing
