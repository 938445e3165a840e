/*
 * Plays media through libmpv for the hosted players. Commands go to mpv asynchronously, while its
 * wakeups, raised on its own threads, are posted as messages to a hidden window. The window
 * procedure then drains events into cached fields, calls the listener and draws pictures in
 * software, so state reads never wait for mpv. Growing play files come in through a stream
 * protocol whose callbacks run on mpv's threads; reader_ is shared with them under readerLock_. If
 * mpv does not start, handle_ stays null and the commands do nothing.
 */
#include "outside/mediaplayers/mpv_backend.h"

#include <malloc.h>
#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/stream_cb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "outside/mediaplayers/vod_file_reader.h"
#include "platform/window_object.h"

namespace mediaplayers {

using namespace plat;

namespace {

constexpr const char* kWindowClass = "MpvBackendEvents";

// Given to mpv_observe_property and handed back in reply_userdata, which is how DrainEvents tells
// the properties apart.
enum Observed : uint64_t { kDuration = 1, kTimePos, kPause, kWidth, kHeight, kEof };

// The callbacks carry the window handle and not the backend, so they never touch the object from
// mpv's threads.
void* WindowCookie(HWND hwnd) { return reinterpret_cast<void*>(static_cast<uintptr_t>(hwnd.value)); }
HWND CookieWindow(void* cookie) { return HWND(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cookie))); }

// Called on mpv's threads: only a message goes to the GUI thread.
void OnMpvWakeup(void* cookie) { PostMessage(CookieWindow(cookie), CMpvBackend::kEventsMessage, 0, 0); }
// mpv forbids calling its API from this callback, so the drawing has to wait for the message.
void OnRenderUpdate(void* cookie) { PostMessage(CookieWindow(cookie), CMpvBackend::kRenderMessage, 0, 0); }

using ReaderRef = std::shared_ptr<CVodFileReader>;
// The cookie is a heap-allocated shared_ptr: mpv's stream and the backend each hold a share of the
// reader, and neither can free it under the other.
int64_t ReadPlayFile(void* cookie, char* buf, uint64_t n) {
  return (*static_cast<ReaderRef*>(cookie))->Read(buf, n);
}
int64_t SeekPlayFile(void* cookie, int64_t offset) {
  // mpv expects one of its own error codes, so any negative position becomes MPV_ERROR_GENERIC.
  const int64_t at = (*static_cast<ReaderRef*>(cookie))->Seek(offset);
  return at < 0 ? int64_t{MPV_ERROR_GENERIC} : at;
}
int64_t PlayFileSize(void* cookie) { return (*static_cast<ReaderRef*>(cookie))->Size(); }
// Drops mpv's share only; the backend may still hold the reader.
void ClosePlayFile(void* cookie) { delete static_cast<ReaderRef*>(cookie); }
void CancelPlayFile(void* cookie) { (*static_cast<ReaderRef*>(cookie))->Cancel(); }

}  // namespace

// A variable set to an empty string counts as unset and leaves the default in place.
MpvOptions MpvOptions::FromEnvironment() {
  MpvOptions options;
  if (const char* vo = std::getenv("MORVEX_MPV_VO"); vo && *vo) options.videoOutput = vo;
  if (const char* ao = std::getenv("MORVEX_MPV_AO"); ao && *ao) options.audioOutput = ao;
  return options;
}

CMpvBackend::CMpvBackend(const MpvOptions& options) {
  // A static local, so the window class is registered once per process however many backends are
  // made.
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &CMpvBackend::WindowProc;
    wc.lpszClassName = kWindowClass;
    return RegisterClass(&wc) != 0;
  }();
  (void)registered;
  // A message-only window, never shown. Passing this as the creation parameter lets WindowProc
  // find the backend later.
  window_ = CreateWindowEx(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, this);
  handle_ = mpv_create();
  if (!handle_) return;
  // These have to be set before mpv_initialize. "keep-open" holds the file at its end, which
  // "eof-reached" then reports; "idle" keeps mpv running without a file; "pause" keeps a loaded
  // file from playing until Play() is called.
  const std::pair<const char*, std::string> settings[] = {
      {"config", "no"},
      {"terminal", "no"},
      {"input-default-bindings", "no"},
      {"cache", "no"},
      {"keep-open", "yes"},
      {"idle", "yes"},
      {"pause", "yes"},
      {"hwdec", "no"},
      {"vo", options.videoOutput},
      {"audio-display", "no"},
      {"osc", "no"},
      {"ytdl", "no"},
      {"load-scripts", "no"},
      {"load-stats-overlay", "no"},
      {"load-osd-console", "no"},
      {"load-auto-profiles", "no"},
      // Each frame thread holds frames of its own and delays the first picture by one frame:
      // one thread keeps 2.6 MiB less resident than two with a 640x480 picture open, and its
      // first picture came no later.
      {"vd-lavc-threads", "1"},
      // A frame is handed over at its display time: drawing it never holds the GUI thread
      // waiting for that time (50 ms ahead by default, nearly a frame at 25 per second).
      {"video-timing-offset", "0"},
      {"untimed", options.untimed ? "yes" : "no"},
      {"ao-null-untimed", options.untimed ? "yes" : "no"}};
  for (const auto& [name, value] : settings) mpv_set_option_string(handle_, name, value.c_str());
  if (!options.audioOutput.empty()) mpv_set_option_string(handle_, "ao", options.audioOutput.c_str());
  mpv_request_log_messages(handle_, "warn");
  mpv_stream_cb_add_ro(handle_, kPlayFileProtocol, this,
                       reinterpret_cast<mpv_stream_cb_open_ro_fn>(&CMpvBackend::OpenPlayFile));
  if (mpv_initialize(handle_) < 0) {
    std::fprintf(stderr, "media backend: libmpv did not start\n");
    // Resetting handle_ keeps the destructor from destroying it again and turns later commands
    // into no-ops.
    mpv_terminate_destroy(handle_);
    handle_ = nullptr;
    return;
  }
  mpv_observe_property(handle_, kDuration, "duration", MPV_FORMAT_DOUBLE);
  mpv_observe_property(handle_, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
  mpv_observe_property(handle_, kPause, "pause", MPV_FORMAT_FLAG);
  mpv_observe_property(handle_, kWidth, "dwidth", MPV_FORMAT_INT64);
  mpv_observe_property(handle_, kHeight, "dheight", MPV_FORMAT_INT64);
  mpv_observe_property(handle_, kEof, "eof-reached", MPV_FORMAT_FLAG);
  mpv_set_wakeup_callback(handle_, &OnMpvWakeup, WindowCookie(window_));
  // Only this output hands frames to the program. With another one render_ stays null and
  // DrawPicture returns at once.
  if (options.videoOutput == "libmpv") {
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_create(&render_, handle_, params) < 0) {
      std::fprintf(stderr, "media backend: no software picture; playing without one\n");
      render_ = nullptr;
    } else {
      mpv_render_context_set_update_callback(render_, &OnRenderUpdate, WindowCookie(window_));
    }
  }
}

CMpvBackend::~CMpvBackend() {
  // Cleared first, so messages that arrive while the window is being destroyed no longer find this
  // object.
  SetWindowLongPtr(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  if (!handle_) return;
  mpv_set_wakeup_callback(handle_, nullptr, nullptr);
  {
    // A read waiting for the writer gives up now, so mpv's threads end promptly.
    std::lock_guard<std::mutex> g(readerLock_);
    if (reader_) reader_->Cancel();
  }
  // mpv requires the render context to be freed before the core it belongs to.
  if (render_) {
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    mpv_render_context_free(render_);
  }
  // Waits for mpv's threads to end. readerLock_ must not be held here, since OpenPlayFile may be
  // waiting for it on one of them.
  mpv_terminate_destroy(handle_);
  // mpv's threads are gone, and what they freed stays in their arenas unless handed back; a
  // play list steps through players one after the other.
  malloc_trim(0);
}

LRESULT CMpvBackend::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (KeepWindowObject(hwnd, msg, lParam)) return TRUE;
  auto* self = WindowObject<CMpvBackend>(hwnd);
  if (self && msg == kEventsMessage) self->DrainEvents();
  if (self && msg == kRenderMessage) self->DrawPicture();
  // Swallowed even without an object, for messages still queued when the backend went away.
  if (msg == kEventsMessage || msg == kRenderMessage) return 0;
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// Runs on an mpv thread. Every failure returns before the cookie is allocated, so there is nothing
// for mpv to close then.
int CMpvBackend::OpenPlayFile(void* self, char* uri, void* rawInfo) {
  auto* backend = static_cast<CMpvBackend*>(self);
  auto* info = static_cast<mpv_stream_cb_info*>(rawInfo);
  const std::string prefix = std::string(kPlayFileProtocol) + "://";
  if (std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) return MPV_ERROR_LOADING_FAILED;
  auto reader = std::make_shared<CVodFileReader>();
  if (!reader->Open(uri + prefix.size())) return MPV_ERROR_LOADING_FAILED;
  {
    std::lock_guard<std::mutex> g(backend->readerLock_);
    // Replaces the backend's share of an earlier reader, which lives on until mpv closes its
    // stream.
    backend->reader_ = reader;
  }
  info->cookie = new ReaderRef(std::move(reader));
  info->read_fn = &ReadPlayFile;
  info->seek_fn = &SeekPlayFile;
  info->size_fn = &PlayFileSize;
  info->close_fn = &ClosePlayFile;
  info->cancel_fn = &CancelPlayFile;
  return 0;
}

// mpv wants a null-terminated list and copies the strings before returning, so callers may pass
// pointers to locals.
void CMpvBackend::Command(std::initializer_list<const char*> args) {
  if (!handle_) return;
  std::vector<const char*> argv(args);
  argv.push_back(nullptr);
  mpv_command_async(handle_, 0, argv.data());
}

void CMpvBackend::Load(const std::string& path, bool growing) {
  // Reset here and not on mpv's event, so that Loaded() is false as soon as Load returns and
  // values of the previous media are not read as the new ones.
  loaded_ = ended_ = false;
  duration_ = position_ = 0;
  width_ = height_ = 0;
  warnings_ = 0;
  const std::string url = growing ? std::string(kPlayFileProtocol) + "://" + path : path;
  Command({"loadfile", url.c_str(), "replace"});
  // A play asked for earlier carries over to the new media. ended_ is already false, so Play()
  // sends no seek.
  if (wantPlay_) Play();
}

void CMpvBackend::Play() {
  if (!handle_) return;
  // At the end mpv holds the last frame, and lifting the pause alone would not start again, so
  // playback first goes back to 0.
  if (ended_) Seek(0);
  int no = 0;
  mpv_set_property_async(handle_, 0, "pause", MPV_FORMAT_FLAG, &no);
  // Set without waiting for mpv's own "pause" notice, so Paused() answers correctly straight after
  // the call.
  paused_ = false;
  wantPlay_ = true;
}

void CMpvBackend::Pause() {
  if (!handle_) return;
  int yes = 1;
  mpv_set_property_async(handle_, 0, "pause", MPV_FORMAT_FLAG, &yes);
  paused_ = true;
  wantPlay_ = false;
}

void CMpvBackend::Stop() {
  // Pause also clears wantPlay_, so a later Load stays paused.
  Pause();
  Seek(0);
}

void CMpvBackend::Seek(double seconds) {
  if (!handle_) return;
  char at[64];
  // Negative times become 0: -3 is sent as "0.000", and 12.3456 as "12.346".
  std::snprintf(at, sizeof at, "%.3f", seconds < 0 ? 0.0 : seconds);
  Command({"seek", at, "absolute+exact"});
  // The new position and the cleared end are visible at once, before mpv has carried out the seek.
  position_ = seconds < 0 ? 0 : seconds;
  ended_ = false;
  std::lock_guard<std::mutex> g(readerLock_);
  // A read may be waiting for data not yet written, which would hold the seek up; it is
  // interrupted after the command has been queued.
  if (reader_) reader_->InterruptForSeek();
}

void CMpvBackend::SetVolume(int percent) {
  if (!handle_) return;
  // Clamped to 0..100, so 150 gives 100 and -5 gives 0. It is a double because the call passes
  // MPV_FORMAT_DOUBLE.
  double volume = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  mpv_set_property_async(handle_, 0, "volume", MPV_FORMAT_DOUBLE, &volume);
}

uint64_t CMpvBackend::PlayFileWaits() const {
  std::lock_guard<std::mutex> g(readerLock_);
  // Belongs to the latest reader opened, and is 0 before the first play file.
  return reader_ ? reader_->Waits() : 0;
}

void CMpvBackend::DrainEvents() {
  if (!handle_) return;
  for (;;) {
    // A timeout of 0 never blocks the GUI thread. The loop runs until the queue is empty because
    // one wakeup can stand for several events. Event data lasts only until the next call, so
    // values are copied out.
    mpv_event* event = mpv_wait_event(handle_, 0);
    if (!event || event->event_id == MPV_EVENT_NONE) return;
    bool changed = false;
    switch (event->event_id) {
      case MPV_EVENT_FILE_LOADED: {
        loaded_ = true;
        std::lock_guard<std::mutex> g(readerLock_);
        if (reader_) reader_->SetLoaded(true);
        // The listener is called after the switch, when the lock is released: a host that seeks in
        // its handler would otherwise lock readerLock_ twice on one thread.
        changed = true;
        break;
      }
      case MPV_EVENT_END_FILE: {
        const auto* end = static_cast<mpv_event_end_file*>(event->data);
        // Replacing or stopping a file also raises this event; only the error reason counts as a
        // failure.
        if (end && end->reason == MPV_END_FILE_REASON_ERROR && listener_) listener_->OnMediaFailed();
        break;
      }
      case MPV_EVENT_LOG_MESSAGE: {
        const auto* line = static_cast<mpv_event_log_message*>(event->data);
        // Lower levels are more severe in mpv, so this takes warnings, errors and fatal messages.
        if (line && line->log_level <= MPV_LOG_LEVEL_WARN) {
          // The player core's own notes (timing) are not about the media.
          if (std::strcmp(line->prefix, "cplayer") != 0) ++warnings_;
          std::fprintf(stderr, "mpv [%s] %s", line->prefix, line->text);
        }
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* prop = static_cast<mpv_event_property*>(event->data);
        // A property that is unavailable comes without data; the cached value then stays as it
        // was.
        if (!prop || !prop->data) break;
        switch (event->reply_userdata) {
          case kDuration:
            duration_ = *static_cast<double*>(prop->data);
            // Values that arrive before the file is loaded are stored silently, as the loaded
            // event reports them. Later changes, such as a growing duration, are reported again.
            changed = loaded_;
            break;
          case kTimePos:
            position_ = *static_cast<double*>(prop->data);
            break;
          case kPause:
            paused_ = *static_cast<int*>(prop->data) != 0;
            break;
          case kWidth:
            width_ = int(*static_cast<int64_t*>(prop->data));
            changed = loaded_;
            break;
          case kHeight:
            height_ = int(*static_cast<int64_t*>(prop->data));
            changed = loaded_;
            break;
          case kEof: {
            const bool eof = *static_cast<int*>(prop->data) != 0;
            // ended_ makes the end go out once; only Seek or Load clears it, not a false value of
            // this property.
            if (eof && !ended_ && loaded_) {
              ended_ = true;
              if (listener_) listener_->OnMediaEnded();
            }
            break;
          }
          default:
            break;
        }
        break;
      }
      default:
        break;
    }
    if (redrawWhenSized_ && width_ > 0 && height_ > 0) {
      redrawWhenSized_ = false;
      // Forced, because the scratch drawing already used up this frame's update flag. It comes
      // before OnMediaLoaded, so a first picture can be ready when the host hears of the size.
      DrawPicture(true);
    }
    if (changed && listener_) listener_->OnMediaLoaded();
  }
}

void CMpvBackend::DrawPicture(bool again) {
  if (!render_) return;
  // The flags say whether there is a new frame; other updates need no drawing.
  if (!again && !(mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME)) return;
  if (width_ <= 0 || height_ <= 0) {
    // mpv tells the frame's size only once that frame has been drawn, and waits for it (200 ms):
    // draw it into a scratch pixel now, and again at its size when the size comes.
    int one[2] = {1, 1};
    uint32_t scratch = 0;
    std::size_t scratchStride = sizeof scratch;
    mpv_render_param scratchParams[] = {{MPV_RENDER_PARAM_SW_SIZE, one},
                                        {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("rgb0")},
                                        {MPV_RENDER_PARAM_SW_STRIDE, &scratchStride},
                                        {MPV_RENDER_PARAM_SW_POINTER, &scratch},
                                        {MPV_RENDER_PARAM_INVALID, nullptr}};
    // Only a frame that was really drawn is worth drawing again; DrainEvents does so once both
    // sizes are above 0.
    redrawWhenSized_ = mpv_render_context_render(render_, scratchParams) >= 0;
    return;
  }
  int size[2] = {width_, height_};
  picture_.width = size[0];
  picture_.height = size[1];
  // Four bytes a pixel, rounded up to a multiple of 64, the alignment mpv recommends: 642 pixels
  // take 2568 bytes and get a stride of 2624, while 640 pixels fit 2560 exactly.
  picture_.stride = (std::size_t(size[0]) * 4 + 63) / 64 * 64;
  picture_.pixels.resize(picture_.stride * std::size_t(size[1]));
  std::size_t stride = picture_.stride;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                               {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("rgb0")},
                               {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                               {MPV_RENDER_PARAM_SW_POINTER, picture_.pixels.data()},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  // On failure the serial stays and the listener is not called, so the frame does not count as a
  // new picture.
  if (mpv_render_context_render(render_, params) < 0) return;
  ++picture_.serial;
  if (listener_) listener_->OnPicture();
}

}  // namespace mediaplayers
