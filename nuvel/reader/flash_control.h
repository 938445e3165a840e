#pragma once
// The Flash control the annex views show movies in. No player exists: it keeps the movie's
// properties as state and paints a stand-in. Its mouse rules are the control's: button
// presses reach the movie only while its menu is on, releases only while clicks are not
// locked; the control's own events fire either way.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "outside/flash/swf_poster.h"

class QMenu;

class TShockwaveFlashEx : public QWidget {
 public:
  explicit TShockwaveFlashEx(QWidget* parent);

  std::string Movie;  // UTF-8
  bool EmbedMovie = false;
  bool Menu = false;
  bool LockMouseClick = false;
  bool Playing() const { return playing_; }
  void Play() { playing_ = true; }
  void Stop() { playing_ = false; }
  void StopPlay() { playing_ = false; }
  // The poster from a local copy of the movie (a GBK path text); none for an empty path.
  void LoadPosterFrom(const std::string& path);
  bool HasPoster() const { return posterValid_; }
  const TSwfPoster& Poster() const { return poster_; }
  // Button messages that went on to the movie.
  int MovieButtonMessages() const { return movieButtonMessages_; }

  // Points in the control's client coordinates.
  std::function<void(Qt::MouseButton, QPoint)> OnMouseDown;
  std::function<void(Qt::MouseButton, QPoint)> OnMouseUp;
  std::function<void(QPoint)> OnMouseMove;
  std::function<void()> OnClick;
  // Pops up at a right click (press and release on the control).
  QPointer<QMenu> PopupMenu;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool pressed_ = false;
  bool playing_ = false;
  int movieButtonMessages_ = 0;
  TSwfPoster poster_;
  bool posterValid_ = false;
};
