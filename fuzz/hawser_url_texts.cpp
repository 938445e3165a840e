// URL texts a user, a web page or the rendezvous server hands an HTTP/FTP download, and the
// server's mirror and info-hash replies.
#include <string>
#include <string_view>

#include "hawser/mirror_list.h"
#include "hawser/url_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string task = hawser::TaskUrlOf(text);
  hawser::UrlEncodePath(task);
  hawser::AnsiToUtf8(text);
  std::string url, referer, host, path, base, ext;
  hawser::SplitSourceText(text, &url, &referer);
  hawser::SplitHttpUrl(url, &host, &path);
  hawser::SplitFtpUrl(url);
  hawser::UrlBaseAndExtension(url, &base, &ext);
  hawser::IsPlainFileName(base);

  hawser::MirrorReply r = hawser::ReadMirrorReply(data, size);
  std::vector<std::string> list;
  hawser::MergeMirrors(list, r.entries, task);
  hawser::FillMirrors(list, hawser::SegmentCountForMirrors(list.size(), size), task, referer);
  hawser::ReadHashReply(data, size, 6);
  hawser::ReadHashReply(data, size, 26);
  return 0;
}
