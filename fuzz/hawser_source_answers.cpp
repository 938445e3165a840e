// What HTTP and FTP sources answer: header fields and lengths, redirect targets, chunked bodies
// split at a byte the input chooses, FTP reply lines and passive ports.
#include <string_view>

#include "hawser/ftp_reply.h"
#include "hawser/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = text.find("\r\n\r\n");
  std::string_view header = text.substr(0, end == std::string_view::npos ? size : end + 4);
  hawser::ReadContentLength(header);
  hawser::ReadContentRange(header);
  hawser::IsHtmlType(header);
  hawser::IsChunked(header);
  if (auto loc = hawser::HeaderField(header, "Location")) hawser::IsUsableLocation(*loc);
  hawser::FtpReplyCode(text);
  hawser::FtpSizeReply(text);
  hawser::PasvPort(text);
  if (end != std::string_view::npos) {
    size_t body = end + 4, split = size > 0 ? body + data[0] % (size - body + 1) : body;
    if (split > size) split = size;
    hawser::ChunkedDecoder d(256);
    size_t total = 0;
    auto out = [&](const uint8_t*, size_t n) { total += n; };
    if (d.Feed(data + body, split - body, out)) d.Feed(data + split, size - split, out);
    if (total > size) __builtin_trap();
  }
  return 0;
}
