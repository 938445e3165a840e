#pragma once
// The one media engine behind every hosted player: libmpv. Commands go out asynchronously and
// mpv's events come back as messages to a window of the calling (GUI) thread, so that thread
// never waits for mpv. With a picture, mpv draws through its software render interface into a
// pixel buffer the GUI paints.
#include <memory>
#include <mutex>
#include <string>

#include "outside/mediaplayers/media_backend.h"
#include "platform/message.h"

struct mpv_handle;
struct mpv_render_context;

namespace mediaplayers {

class CVodFileReader;

struct MpvOptions {
  // "libmpv" draws into Picture(); "null" draws nothing.
  std::string videoOutput = "libmpv";
  // Empty: libmpv's own choice (PulseAudio, PipeWire, ALSA); not every libmpv knows "auto".
  std::string audioOutput;
  // Frames as fast as they decode, not on the clock (tests with null outputs).
  bool untimed = false;
  // From the environment when set: MORVEX_MPV_VO and MORVEX_MPV_AO (tests choose null outputs).
  static MpvOptions FromEnvironment();
};

class CMpvBackend final : public MediaBackend {
 public:
  static constexpr plat::UINT kEventsMessage = plat::WM_USER + 20;
  static constexpr plat::UINT kRenderMessage = plat::WM_USER + 21;
  static constexpr const char* kPlayFileProtocol = "vodfile";

  explicit CMpvBackend(const MpvOptions& options = MpvOptions::FromEnvironment());
  ~CMpvBackend() override;
  CMpvBackend(const CMpvBackend&) = delete;
  CMpvBackend& operator=(const CMpvBackend&) = delete;

  // False when libmpv could not start.
  bool Ready() const { return handle_ != nullptr; }

  void SetListener(MediaBackendListener* listener) override { listener_ = listener; }
  void Load(const std::string& path, bool growing) override;
  void Play() override;
  void Pause() override;
  void Stop() override;
  void Seek(double seconds) override;
  void SetVolume(int percent) override;
  bool Loaded() const override { return loaded_; }
  bool Paused() const override { return paused_; }
  bool Ended() const override { return ended_; }
  double Duration() const override { return loaded_ ? duration_ : 0; }
  double Position() const override { return position_; }
  int Width() const override { return loaded_ ? width_ : 0; }
  int Height() const override { return loaded_ ? height_ : 0; }
  const PictureFrame& Picture() const override { return picture_; }

  // Reads of the play file that had to wait for the writer.
  uint64_t PlayFileWaits() const;
  // Warnings or worse from the streams, demuxers and decoders since the last Load.
  int Warnings() const { return warnings_; }

 private:
  static plat::LRESULT WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);
  static int OpenPlayFile(void* self, char* uri, void* info);
  void DrainEvents();
  // `again`: the frame drawn last, once more (no new frame needed).
  void DrawPicture(bool again = false);
  void Command(std::initializer_list<const char*> args);

  mpv_handle* handle_ = nullptr;
  mpv_render_context* render_ = nullptr;
  plat::HWND window_;
  MediaBackendListener* listener_ = nullptr;
  bool loaded_ = false;
  bool paused_ = true;
  bool ended_ = false;
  bool wantPlay_ = false;
  double duration_ = 0;
  double position_ = 0;
  int width_ = 0;
  int height_ = 0;
  int warnings_ = 0;
  // The last frame went to a scratch pixel for want of its size.
  bool redrawWhenSized_ = false;
  PictureFrame picture_;
  // The play file's reader, opened on mpv's thread.
  mutable std::mutex readerLock_;
  std::shared_ptr<CVodFileReader> reader_;
};

}  // namespace mediaplayers
