#pragma once
// A message-only platform window owned by the calling thread whose messages go to a function:
// how the publishing windows and the uploader wrapper receive the uploader's notices.
#include <functional>
#include <optional>

#include "platform/message.h"

namespace publishing {

class TMessageSink {
 public:
  // nullopt passes the message on to DefWindowProc.
  using Handler = std::function<std::optional<plat::LRESULT>(plat::UINT, plat::WPARAM, plat::LPARAM)>;

  explicit TMessageSink(Handler handler);
  ~TMessageSink();
  TMessageSink(const TMessageSink&) = delete;
  TMessageSink& operator=(const TMessageSink&) = delete;

  plat::HWND Window() const { return hwnd_; }

 private:
  static plat::LRESULT Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w, plat::LPARAM l);
  Handler handler_;
  plat::HWND hwnd_;
};

}  // namespace publishing
