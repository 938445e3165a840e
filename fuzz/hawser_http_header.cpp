// HTTP responses as a source server sends them, through the HTTP connection's reader.
#include <memory>

#include "fuzz/hawser_stream_feed.h"
#include "hawser/tcp_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hawser_fuzz::SinkTask owner;
  std::shared_ptr<hawser::CHttpConnection> conn;
  hawser_fuzz::Feed(
      data, size,
      [&](int fd) {
        conn = std::make_shared<hawser::CHttpConnection>(nullptr, &owner, fd);
        conn->wholeBody = size > 1 && (data[size - 1] & 1);
        return true;
      },
      [&] { return conn->OnRead(); }, [&] { conn->OnFinalRead(); });
  conn.reset();
  return 0;
}
