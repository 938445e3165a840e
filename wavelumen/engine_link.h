#pragma once
// The control's connection to the engine's control port: socket notices and timers arrive as
// messages of a window of its own on the control's thread. Once connected it asks for the media
// and then, each second, for the media until its duration is known and for the progress after.
// A refused connect, a read error or a reply out of step close the connection; connecting again
// waits 1 s, doubling to 8 s, until a reply resets the wait.
#include <cstdint>

#include "platform/message.h"
#include "platform/socket.h"
#include "wavelumen/accelerator_launch.h"
#include "wavelumen/vod_replies.h"

namespace wavelumen {

class EngineLinkListener {
 public:
  virtual ~EngineLinkListener() = default;
  virtual void OnEngineConnected() = 0;
  virtual void OnMediaInfo(const VodMediaInfo& info) = 0;
  virtual void OnProgress(const VodProgressInfo& info) = 0;
  virtual void OnEngineClosed() = 0;
  // The once-a-second poll, before its request goes out.
  virtual void OnPoll(bool durationKnown) = 0;
};

class CEngineLink {
 public:
  static constexpr plat::UINT kSocketMessage = plat::WM_USER + 1;
  static constexpr uintptr_t kPollTimer = 112;
  static constexpr uintptr_t kReconnectTimer = 116;
  static constexpr plat::UINT kPollMs = 1000;

  // reconnectOnClose: connect again when the engine closes (a stand-alone player waits for the
  // next item; a page's control waits for its next Play).
  CEngineLink(EngineLinkListener& listener, bool reconnectOnClose, uint16_t port = kVodControlPort);
  ~CEngineLink();
  CEngineLink(const CEngineLink&) = delete;
  CEngineLink& operator=(const CEngineLink&) = delete;

  void Connect();
  void Close();
  void SendSeek(uint32_t second);
  // The once-a-second poll stopped, and started again while connected.
  void StopPoll();
  void RestartPoll();
  bool Open() const { return socket_ != plat::INVALID_SOCKET; }
  bool DurationKnown() const { return duration_ != 0; }
  plat::HWND Window() const { return window_; }
  uint32_t LastRetryDelayMs() const { return lastDelayMs_; }
  uint32_t ConnectAttempts() const { return attempts_; }

 private:
  static plat::LRESULT CALLBACK_Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                     plat::LPARAM lParam);
  void OnSocket(plat::SOCKET s, long event, int error);
  void OnData();
  void Poll();
  void Send(const std::string& bytes);
  // A failed connect or a broken connection: closed, and connected again after the backoff.
  void Fail(bool retry);
  void CloseSocket();

  EngineLinkListener& listener_;
  const bool reconnectOnClose_;
  const uint16_t port_;
  plat::HWND window_;
  plat::SOCKET socket_ = plat::INVALID_SOCKET;
  bool connectDone_ = false;
  uint32_t duration_ = 0;
  uint32_t lastDelayMs_ = 0;
  uint32_t attempts_ = 0;
  CVodReplyReader reader_;
  CReconnectBackoff backoff_;
};

}  // namespace wavelumen
