// FTP control replies, split anywhere, through the control connection's line reader.
#include <memory>

#include "fuzz/hawser_stream_feed.h"
#include "hawser/tcp_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hawser_fuzz::SinkTask owner;
  std::shared_ptr<hawser::CFtpControlConnection> conn;
  hawser_fuzz::Feed(
      data, size,
      [&](int fd) {
        conn = std::make_shared<hawser::CFtpControlConnection>(nullptr, &owner, fd);
        return true;
      },
      [&] { return conn->OnRead(); }, [] {});
  conn.reset();
  return 0;
}
