/*
 * Turns the engine link's events into changes of the control's shared state, calls on the player
 * and texts for the bar and host window. A connection resets the times, media info fills in
 * duration, kind and name, and each progress report then decides between pausing to buffer and
 * resuming. state_ is a reference to the control's own state, so what the actions change there is
 * seen here at once.
 */
#include "wavelumen/vod_session.h"

#include "wavelumen/bar_state.h"

namespace wavelumen {

// Only the last dot counts and only ASCII letters are lowered: "a.b.MPEG" gives "mpeg", and
// "clip." gives an empty key.
std::string ExtensionKey(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string key(name.substr(dot + 1, 4));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return key;
}

PlayerKind SelectVodKind(std::string_view name, PlayerKind current) {
  struct Row {
    const char* ext;
    PlayerKind kind;
  };
  // Kind -1 marks the extensions that leave the current kind alone.
  static const Row rows[] = {{"wmv", 0}, {"wma", 0}, {"asf", 0}, {"rm", 1},   {"rmv", 1},   {"rmvb", 1},
                             {"ra", 1},  {"ram", 1}, {"mp3", 2}, {"mov", 3},  {"qt", 4},    {"mp4", 4},
                             {"mpv", 4}, {"m1v", 4}, {"3gp", 4}, {"mpg", -1}, {"mpeg", -1}, {"mpa", -1}};
  // A name without an extension changes nothing.
  if (name.find('.') == std::string_view::npos) return current;
  // A name that ends in its dot gets this far with an empty key, matches no row and yields
  // kKindNone.
  const std::string key = ExtensionKey(name);
  for (const Row& r : rows) {
    if (key == r.ext) return r.kind < 0 ? current : r.kind;
  }
  return kKindNone;
}

void CVodSession::OnEngineConnected() {
  state_.connected = true;
  state_.duration = 0;
  state_.position = 0;
  if (!inBrowser_) {
    view_.SetTimeText(" ");
    view_.SetHostTitle("Media Player");
    view_.SetStatusText("准备就绪");
  }
  // Kinds 5 to 12 have their player closed when the engine connects; the zero times then replace
  // the blank set above.
  if (state_.kind >= 5 && state_.kind <= 12) {
    actions_.ClosePlayer();
    if (!inBrowser_) view_.SetTimeText("00:00 / 00:00");
  }
  state_.playList.clear();
}

void CVodSession::OnMediaInfo(const VodMediaInfo& info) {
  state_.rate = info.rate;
  if (!info.pending) {
    if (!info.seekable && !inBrowser_) view_.SetStatusText("媒体文件不支持拖拽播放");
    state_.duration = info.duration;
    if (state_.kind != 3 && state_.kind != 4) {
      width_ = info.width;
      height_ = info.height;
    }
    infoHash_ = info.infoHash;
    fileSize_ = info.fileSize;
    state_.kind = SelectVodKind(info.name, state_.kind);
    state_.seekable = info.seekable;
  }
  // Taken even while the media is pending, unlike the duration, size and hash.
  itemName_ = info.name;
  if (!inBrowser_) view_.SetHostTitle(itemName_ + " - Media Player");
}

void CVodSession::OnPoll(bool durationKnown) {
  if (!durationKnown) {
    state_.playState = kConnecting;
    view_.SetStatusText(ConnectingText(state_.rate));
  }
  actions_.UpdateVodPosition();
}

void CVodSession::OnProgress(const VodProgressInfo& info) {
  state_.rate = info.rate;
  // A report that is not ready refreshes the rate and leaves playback and the texts alone.
  if (info.notReady) return;
  playable_ = info.playable;
  view_.SetTimeText(TimeText(state_.position, state_.duration));
  if (!inBrowser_) view_.SetHostTitle(itemName_ + " - Media Player");
  BufferingInput in;
  in.kind = state_.kind;
  in.duration = state_.duration;
  in.position = state_.position;
  in.playable = playable_;
  in.rate = state_.rate;
  // The last decision is fed back in, so the rule can tell starting to buffer from going on with
  // it.
  in.buffering = buffering_;
  const BufferingDecision d = DecideBuffering(in);
  if (d.buffer) {
    actions_.PausePlayback();
    state_.playState = kBuffering;
    buffering_ = true;
    state_.bufferPercent = d.percent;
    view_.SetStatusText(BufferingText(d.percent, state_.rate));
    return;
  }
  // Only these three states are resumed, so a progress report does not restart playback that is in
  // some other state.
  if (state_.playState == kIdle || state_.playState == kBuffering || state_.playState == kConnecting)
    actions_.ResumePlayback();
  if (state_.playState == kPlaying) {
    actions_.ResumePlayer();
    view_.SetStatusText(PlayingText(state_.rate));
  }
  buffering_ = false;
}

void CVodSession::OnEngineClosed() {
  // Other kinds do not play through the engine, so for them only the connected flag changes. The
  // kind is cleared after this test and after ClosePlayer.
  if (IsVodKind(state_.kind)) {
    actions_.ClosePlayer();
    state_.playState = kStopped;
    view_.SetStatusText("停止");
    view_.SetTimeText("00:00 / 00:00");
    state_.kind = kKindNone;
    view_.UpdatePlayButtons(kCmdStop);
    // The item is gone: nothing is left to seek in.
    state_.position = 0;
    view_.SetSeekSlider(0, false);
    state_.urlChanged = false;
    // Nor does the window name it any longer.
    if (!inBrowser_) view_.SetHostTitle("Showbox");
  }
  state_.connected = false;
}

}  // namespace wavelumen
