/*
 * Paints and runs the player's control bar: text labels, channel icon, tool buttons and a slider
 * with a progress and a volume look. Input on the volume slider goes through Notify to the bar's
 * callback, which writes the mixer and then shows its mute state; clicks on buttons other than the
 * mute pair leave through `command`. LayOutBar computes the positions, which LayOut applies on a
 * resize or a mute change. Setting a slider's value from code does not call notify, so SetMixer
 * can show the mixer's volume without writing it back.
 */
#include "wavelumen/play_bar.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <cstring>

namespace wavelumen {

namespace {

// A colour reference holds red in its low byte: 0xCED3D6 becomes red 214, green 211, blue 206.
// Giving the number to QColor directly would swap red and blue.
QColor FromColorRef(uint32_t ref) {
  return QColor(int(ref & 0xFF), int((ref >> 8) & 0xFF), int((ref >> 16) & 0xFF));
}

constexpr uint32_t kChannelColor = 0xCED3D6;
constexpr uint32_t kFillColor = 0xFFFFFF;
constexpr uint32_t kFrameColor = 0xFF0000;  // blue as a colour reference
const QColor kButtonFace(236, 233, 216);

struct ToolString {
  int id;
  const char* text;
};
// The buttons' string resources: a status text and, after "\n", the tool tip. Most have no "\n"
// and so no tip.
constexpr ToolString kStrings[] = {
    {1002, "播放"},     {32774, "暂停"},    {32775, "停止"},     {32803, "上一个"},       {32804, "下一个"},
    {32780, "1倍窗口"}, {32782, "2倍窗口"}, {32783, "全屏窗口"}, {32799, "打开本地文件"}, {32768, "影贴"},
    {32793, "\n静音"},  {32789, "静音"},    {32797, "音量调节"}, {101, "\n声道控制"},
};

// The toolbar: 0 a separator, kPlaceholderId and kVolumeId placeholders.
constexpr int kToolIds[] = {1002,  32774, 32775,
                            0,     32803, 32804,
                            0,     32780, 32782,
                            32783, 0,     32799,
                            0,     32768, CPlayBarDlg::kPlaceholderId,
                            32793, 32789, CPlayBarDlg::kVolumeId};

// Draws the 16 by 16 picture of a tool id, starting with no pen and a dark brush; cases that need
// outlines set a pen of their own. An id without a case gives a fully transparent pixmap.
QPixmap Icon(int id) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(40, 40, 40);
  const QColor green(30, 140, 60);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const auto speaker = [&](QColor c) {
    p.setBrush(c);
    p.drawRect(2, 6, 3, 4);
    p.drawPolygon(QPolygon({QPoint(5, 6), QPoint(9, 2), QPoint(9, 14), QPoint(5, 10)}));
  };
  switch (id) {
    case 1002:
      p.setBrush(green);
      p.drawPolygon(QPolygon({QPoint(4, 2), QPoint(13, 8), QPoint(4, 14)}));
      break;
    case 32774:
      p.drawRect(4, 3, 3, 10);
      p.drawRect(9, 3, 3, 10);
      break;
    case 32775:
      p.drawRect(4, 4, 8, 8);
      break;
    case 32803:
      p.drawRect(2, 3, 2, 10);
      p.drawPolygon(QPolygon({QPoint(13, 3), QPoint(5, 8), QPoint(13, 13)}));
      break;
    case 32804:
      p.drawRect(12, 3, 2, 10);
      p.drawPolygon(QPolygon({QPoint(3, 3), QPoint(11, 8), QPoint(3, 13)}));
      break;
    case 32780:
    case 32782:
      p.setPen(QPen(ink, 1));
      p.setBrush(Qt::NoBrush);
      p.drawRect(1, 2, 14, 11);
      p.setFont(QFont("Liberation Sans", 7, QFont::Bold));
      p.drawText(QRect(1, 2, 14, 11), Qt::AlignCenter, id == 32780 ? "1x" : "2x");
      break;
    case 32783:
      p.setPen(QPen(ink, 2));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygon({QPoint(2, 6), QPoint(2, 2), QPoint(6, 2)}));
      p.drawPolyline(QPolygon({QPoint(10, 2), QPoint(14, 2), QPoint(14, 6)}));
      p.drawPolyline(QPolygon({QPoint(14, 10), QPoint(14, 14), QPoint(10, 14)}));
      p.drawPolyline(QPolygon({QPoint(6, 14), QPoint(2, 14), QPoint(2, 10)}));
      break;
    case 32799:
      p.setBrush(QColor(230, 180, 60));
      p.drawRect(1, 4, 6, 2);
      p.drawRect(1, 5, 14, 9);
      break;
    case 32768:
      p.setPen(QPen(QColor(30, 90, 180), 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(2, 2, 12, 12));
      p.drawEllipse(QRectF(5.5, 2, 5, 12));
      p.drawLine(2, 8, 14, 8);
      break;
    case 32793:
      speaker(ink);
      p.setPen(QPen(ink, 1.2));
      p.setBrush(Qt::NoBrush);
      // QPainter counts angles in sixteenths of a degree, counter-clockwise from three o'clock.
      // Starting at -60 and spanning 120 makes a wave that bulges to the right, away from the
      // speaker.
      p.drawArc(QRectF(7, 4, 6, 8), -60 * 16, 120 * 16);
      p.drawArc(QRectF(7, 2, 9, 12), -60 * 16, 120 * 16);
      break;
    case 32789:
      speaker(ink);
      p.setPen(QPen(QColor(200, 30, 30), 1.5));
      p.drawLine(10, 5, 15, 11);
      p.drawLine(15, 5, 10, 11);
      break;
    default:
      break;
  }
  return pm;
}

// Channel icons 104 (both), 105 (left only), 106 (right only): two speakers, the silent one grey.
QPixmap ChannelPixmap(int mode) {
  QPixmap pm(20, 17);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor on(255, 255, 255), off(90, 90, 90);
  const auto side = [&](int x, bool lit, bool mirror) {
    p.setPen(Qt::NoPen);
    p.setBrush(lit ? on : off);
    if (!mirror) {
      p.drawRect(x, 6, 2, 5);
      p.drawPolygon(QPolygon({QPoint(x + 2, 6), QPoint(x + 6, 2), QPoint(x + 6, 15), QPoint(x + 2, 11)}));
    } else {
      p.drawRect(x + 4, 6, 2, 5);
      p.drawPolygon(QPolygon({QPoint(x + 4, 6), QPoint(x, 2), QPoint(x, 15), QPoint(x + 4, 11)}));
    }
  };
  // Each side tests for the other side's solo mode, so mode 0 passes both tests and lights both
  // speakers.
  side(1, mode != 2, false);
  side(13, mode != 1, true);
  return pm;
}

// Kind 13 gives an empty pixmap; every other kind gets the same strip with five pairs of holes, at
// x = 2, 5, 8, 11 and 14.
QPixmap FileTypePixmap(int kind) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  if (kind == 13) return pm;
  QPainter p(&pm);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 170, 230));
  p.drawRect(1, 3, 14, 10);
  p.setBrush(Qt::black);
  for (int x = 2; x < 15; x += 3) {
    p.drawRect(x, 4, 1, 1);
    p.drawRect(x, 11, 1, 1);
  }
  return pm;
}

// A tool without a tip of its own shows none: the tip the bar holds is for the bar alone, and a
// tip request that nothing takes would reach it.
class TOwnTipOnly final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The cast holds only while this filter is installed on widgets alone. A widget with its own
    // tip passes through and shows it as usual.
    if (event->type() != QEvent::ToolTip || !static_cast<QWidget*>(watched)->toolTip().isEmpty())
      return false;
    // Clears a tip still on screen from a neighbouring widget. The event must be both accepted and
    // reported as handled, or Qt offers it to the parent and so in the end to the bar.
    QToolTip::hideText();
    event->accept();
    return true;
  }
};

// The status text in the room the bar leaves it: cut short with "…" rather than clipped.
class TStatusLabel final : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // The text is shortened at paint time only: text() keeps the full string, and a wider label
  // shows more of it without being set again.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    p.drawText(rect(), int(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

}  // namespace

// ---- CPlaySlider ----

CPlaySlider::CPlaySlider(CPlaySliderMath::Look look, int id, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), look_(look), id_(id) {
  // The page step of 10 is a default that the bar replaces with 1 for the volume slider. Strong
  // focus lets both a click and Tab bring the keys here.
  setSingleStep(1);
  setPageStep(10);
  setFocusPolicy(Qt::StrongFocus);
}

// Returns a copy of the slider's state. A step made on the copy has no effect until its position
// goes back through setValue, as keyPressEvent does.
CPlaySliderMath CPlaySlider::Math() const {
  CPlaySliderMath m;
  m.SetRange(minimum(), maximum());
  m.SetPageSize(pageStep());
  m.SetLineSize(singleStep());
  m.SetPosition(value());
  return m;
}

void CPlaySlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const CPlaySliderMath m = Math();
  const BarRect ch = CPlaySliderMath::Channel(width(), height());
  const QRect channel(ch.left, ch.top, ch.Width(), ch.Height());
  const int y = ch.top + ch.Height() / 2;
  if (look_ == CPlaySliderMath::kProgress) {
    p.fillRect(rect(), FromColorRef(kChannelColor));
    p.fillRect(channel.adjusted(0, -1, 0, 1), FromColorRef(kFillColor));
    p.setPen(FromColorRef(kFrameColor));
    p.setBrush(Qt::NoBrush);
    // The outline falls one pixel beyond the rectangle at the right and bottom, so 1 and 2 there
    // balance -2 and -3 at the left and top: the frame lies 2 pixels outside the channel sideways
    // and 3 above and below.
    p.drawRect(channel.adjusted(-2, -3, 1, 2));
    const int x = m.ProgressThumbX(ch);
    p.setPen(QColor(120, 120, 120));
    p.setBrush(kButtonFace);
    // A QRect made from two points includes both corners: with x = 100 it spans 95 to 104, 10
    // pixels wide, and it is 18 high.
    p.drawRect(QRect(QPoint(x - 5, y - 8), QPoint(x + 4, y + 9)));
    return;
  }
  p.fillRect(rect(), FromColorRef(kChannelColor));
  p.fillRect(channel, FromColorRef(kChannelColor));
  const QRect r = rect();
  p.setPen(QColor(80, 80, 80));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygon({QPoint(r.left() + 8, r.bottom() - 6), QPoint(r.right() - 2, r.bottom() - 6),
                          QPoint(r.right() - 2, r.top() + 4)}));
  const int x = m.VolumeThumbX(width());
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(120, 120, 120));
  p.setBrush(kButtonFace);
  p.drawEllipse(QRect(QPoint(x - 5, y - 8), QPoint(x + 4, y + 9)));
}

// Math() is rebuilt on each call, so a range that changes during a drag is used at once. changed_
// is set here and cleared by the press, so at the release it tells whether any part of the drag
// moved the value.
void CPlaySlider::FromPoint(int x) {
  const int before = value();
  setValue(Math().PositionFromPoint(x, CPlaySliderMath::Channel(width(), height())));
  if (value() != before) changed_ = true;
  update();
}

// Only the volume look notifies. The test on `notify` is needed because calling an empty
// std::function throws.
void CPlaySlider::Notify(int code) {
  if (look_ == CPlaySliderMath::kVolume && notify) notify(code, value());
}

void CPlaySlider::mousePressEvent(QMouseEvent* event) {
  // A press of another button during a drag is dropped, so it cannot restart the drag and clear
  // changed_.
  if (dragging_ || event->button() != Qt::LeftButton) return;
  dragging_ = true;
  changed_ = false;
  setFocus();
  // This emits sliderPressed, so dragging_ is set beforehand and a slot that asks Dragging() gets
  // true.
  setSliderDown(true);
  FromPoint(event->position().toPoint().x());
  Notify(CPlaySliderMath::kThumbTrack);
}

void CPlaySlider::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  FromPoint(event->position().toPoint().x());
  Notify(CPlaySliderMath::kThumbTrack);
}

void CPlaySlider::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) return;
  // Cleared before setSliderDown(false) emits sliderReleased, by which time the value is final
  // too: a slot there reads the end position and Dragging() as false.
  dragging_ = false;
  FromPoint(event->position().toPoint().x());
  // A drag that never changed the value ends with kThumbPosition alone. If the press moved it from
  // 3 to 7, changed_ is still set, so releasing on 7 sends kThumbTrack once more first.
  if (changed_) Notify(CPlaySliderMath::kThumbTrack);
  Notify(CPlaySliderMath::kThumbPosition);
  // The progress look seeks from the owner's sliderReleased.
  setSliderDown(false);
}

void CPlaySlider::keyPressEvent(QKeyEvent* event) {
  CPlaySliderMath::Key key;
  switch (event->key()) {
    case Qt::Key_PageUp:
      key = CPlaySliderMath::kPageUp;
      break;
    case Qt::Key_PageDown:
      key = CPlaySliderMath::kPageDown;
      break;
    case Qt::Key_Left:
      key = CPlaySliderMath::kLeft;
      break;
    case Qt::Key_Up:
      key = CPlaySliderMath::kUp;
      break;
    case Qt::Key_Right:
      key = CPlaySliderMath::kRight;
      break;
    case Qt::Key_Down:
      key = CPlaySliderMath::kDown;
      break;
    // Swallowed here, since QSlider would jump to an end of the range without a notification.
    case Qt::Key_Home:
    case Qt::Key_End:
      return;
    default:
      QSlider::keyPressEvent(event);
      return;
  }
  CPlaySliderMath m = Math();
  // KeyStep moves the copy and returns the code to send. The slider must take the new position
  // before Notify, which reports value().
  const int code = m.KeyStep(key);
  setValue(m.Position());
  update();
  Notify(code);
}

void CPlaySlider::keyReleaseEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_Right:
    case Qt::Key_Down:
      // A held key can deliver a release with each repeat; only the real one ends the tracking.
      if (!event->isAutoRepeat()) Notify(CPlaySliderMath::kEndTrack);
      return;
    default:
      QSlider::keyReleaseEvent(event);
  }
}

// An ignored event goes on to the parent. The base class would change the value without a
// notification.
void CPlaySlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- CColorLabel ----

CColorLabel::CColorLabel(QWidget* parent) : QLabel(parent) {}

void CColorLabel::SetTextColor(uint32_t colorRef) {
  text_ = colorRef;
  update();
}

void CColorLabel::SetBackColor(int64_t colorRef) {
  back_ = colorRef;
  // A transparent label lets its parent's picture through: the parent repaints under it.
  setAttribute(Qt::WA_TranslucentBackground, back_ == -1);
  // geometry() is in the parent's coordinates, as the parent's update() expects, so just the area
  // under the label is repainted.
  if (parentWidget()) parentWidget()->update(geometry());
  update();
}

void CColorLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The 64-bit field keeps -1 apart from every 32-bit colour, 0xFFFFFFFF included.
  if (back_ != -1) p.fillRect(rect(), FromColorRef(uint32_t(back_)));
  p.setPen(FromColorRef(text_));
  p.setFont(font());
  p.drawText(rect(), int(alignment()), text());
}

// ---- CPlayBarDlg ----

std::string CPlayBarDlg::ToolTipText(int id) {
  for (const ToolString& s : kStrings) {
    if (s.id != id) continue;
    // "\n静音" of 32793 gives "静音"; the string of 32789 has no "\n" and gives an empty tip, as does
    // an unknown id. TOwnTipOnly takes empty to mean that no tip is shown.
    const char* nl = std::strchr(s.text, '\n');
    return nl ? std::string(nl + 1) : std::string();
  }
  return {};
}

// Qt parents own the widgets: toolbar_ has the buttons and info_, the bar has the rest. LayOut
// must stay last, because it uses the labels, toolbar_ and volume_ without null checks.
CPlayBarDlg::CPlayBarDlg(QWidget* parent, bool inBrowser) : QWidget(parent), inBrowser_(inBrowser) {
  setAutoFillBackground(false);
  QFont barFont("宋体");
  barFont.setPixelSize(12);
  setFont(barFont);
  QPalette white = palette();
  white.setColor(QPalette::WindowText, Qt::white);
  const auto text = [&](QLabel* label, int id, const char* initial, const char* name) {
    label->setText(QString::fromUtf8(initial));
    label->setObjectName(name);
    label->setProperty("ctrlId", id);
    label->setPalette(white);
    return label;
  };
  status_ = text(new TStatusLabel(this), kStatusId, "正在连接到媒体...", "status");
  time_ = text(new QLabel(this), kTimeId, "00:00 / 00:00", "time");
  // One label per mode, all in the same place and with the same ctrlId, of which one is shown at a
  // time. QLabel has no click signal, so the bar's own event filter watches them.
  for (int mode = 0; mode < 3; ++mode) {
    channel_[mode] = new QLabel(this);
    channel_[mode]->setPixmap(ChannelPixmap(mode));
    channel_[mode]->setProperty("ctrlId", int(kChannelId));
    channel_[mode]->setObjectName(QString("channel%1").arg(mode));
    channel_[mode]->setToolTip(QString::fromUtf8(ToolTipText(kChannelId).c_str()));
    channel_[mode]->installEventFilter(this);
    channel_[mode]->setVisible(mode == 0);
  }
  fileIcon_ = new QLabel(this);
  fileIcon_->setObjectName("fileType");

  toolbar_ = new QWidget(this);
  toolbar_->setObjectName("toolbar");
  toolbar_->setProperty("ctrlId", int(kToolBarId));
  auto* ownTipOnly = new TOwnTipOnly(this);
  toolbar_->installEventFilter(ownTipOnly);
  for (int id : kToolIds) {
    // No button is made for these ids, so Button() returns null for them.
    if (id == 0 || id == kPlaceholderId || id == kVolumeId) continue;
    auto* b = new QToolButton(toolbar_);
    b->setAutoRaise(true);
    b->setIcon(QIcon(Icon(id)));
    b->setIconSize(QSize(16, 16));
    b->setFixedSize(kToolButtonWidth, kToolButtonHeight);
    b->setProperty("ctrlId", id);
    b->setObjectName(QString("button%1").arg(id));
    // setChecked has no effect on a button that is not checkable, so SetPressed works for these
    // three alone. A click also toggles them, before `command` runs.
    b->setCheckable(id == 1002 || id == 32774 || id == 32775);
    b->setToolTip(QString::fromUtf8(ToolTipText(id).c_str()));
    b->installEventFilter(ownTipOnly);
    b->setStyleSheet(
        "QToolButton { background: rgb(236,233,216); border: none; }"
        "QToolButton:checked { background: rgb(200,196,180); border: 1px inset gray; }"
        "QToolButton:hover { border: 1px solid rgb(120,120,120); }");
    connect(b, &QToolButton::clicked, this, [this, id] {
      if (id == kSoundOnId || id == kMutedId) {
        // Without the max, the cast would turn a negative position into a huge volume: -1 into
        // 4294967295.
        if (mixer_) mixer_->ToggleMute(uint32_t(std::max(0, volume_->value())));
        // Without a mixer the flag still flips, as it does when the mixer call fails.
        ShowMuted(mixer_ ? mixer_->Muted() : id == kSoundOnId);
        return;
      }
      if (command) command(id);
    });
    buttons_[id] = b;
  }
  buttons_[kMutedId]->hide();
  info_ = new QLabel(toolbar_);
  info_->setObjectName("info");
  info_->setProperty("ctrlId", int(kInfoId));
  info_->installEventFilter(ownTipOnly);
  volume_ = new CPlaySlider(CPlaySliderMath::kVolume, kVolumeId, this);
  volume_->setObjectName("volume");
  volume_->setToolTip(QString::fromUtf8(ToolTipText(kVolumeId).c_str()));
  volume_->installEventFilter(ownTipOnly);
  volume_->setPageStep(1);
  volume_->setRange(0, 0);
  // The code is ignored, so each notification writes the volume, kEndTrack included. The mute flag
  // is read back after the write, so the buttons follow whatever the write did to it.
  volume_->notify = [this](int, int position) {
    if (mixer_) mixer_->SetVolume(uint32_t(position));
    ShowMuted(mixer_ && mixer_->Muted());
  };
  if (inBrowser_) {
    // operator[] would insert a null pointer for an id without a button, so these ids must stay in
    // kToolIds.
    for (int id : {32780, 32782, 32803, 32804}) buttons_[id]->setEnabled(false);
  }
  // The status, time and file-type labels have neither a tip nor the TOwnTipOnly filter, so this
  // tip shows over them as well as over the bare bar.
  setToolTip(QString::fromUtf8(ToolTipText(kChannelId).c_str()));
  LayOut();
}

QToolButton* CPlayBarDlg::Button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

// The bar keeps the pointer without owning it: the mixer must outlive its use here, or be replaced
// by null first.
void CPlayBarDlg::SetMixer(BarMixer* mixer) {
  mixer_ = mixer;
  uint32_t lo = 0, hi = 0;
  if (mixer_ && mixer_->Range(lo, hi)) {
    // QSlider works in int, so larger values stop at INT32_MAX; 0xFFFFFFFF would otherwise become
    // -1.
    volume_->setRange(int(std::min<uint32_t>(lo, INT32_MAX)), int(std::min<uint32_t>(hi, INT32_MAX)));
    volume_->setValue(int(std::min<uint32_t>(mixer_->Volume(), INT32_MAX)));
  } else {
    volume_->setRange(0, 0);
  }
  ShowMuted(mixer_ && mixer_->Muted());
  ShowChannelMode(mixer_ ? mixer_->ChannelMode() : 0);
}

void CPlayBarDlg::SetPressed(int id, bool on) {
  if (QToolButton* b = Button(id)) b->setChecked(on);
}

void CPlayBarDlg::SetEnabled(int id, bool on) {
  if (QToolButton* b = Button(id)) b->setEnabled(on);
}

void CPlayBarDlg::ShowMuted(bool muted) {
  buttons_[kSoundOnId]->setVisible(!muted);
  buttons_[kMutedId]->setVisible(muted);
  LayOut();
}

void CPlayBarDlg::ShowChannelMode(int mode) {
  // A mode outside 0 to 2 hides all three icons.
  for (int m = 0; m < 3; ++m) channel_[m]->setVisible(m == mode);
}

void CPlayBarDlg::SetFileTypeIcon(int kind) { fileIcon_->setPixmap(FileTypePixmap(kind)); }

void CPlayBarDlg::CycleChannelMode() {
  int mode = 0;
  if (mixer_) {
    mode = mixer_->CycleChannelMode(uint32_t(std::max(0, volume_->value())));
  } else {
    for (int m = 0; m < 3; ++m) {
      // Without a mixer the visible icon is the only record of the mode: 0 goes to 1, 1 to 2, and
      // 2 wraps to 0. isVisibleTo also works while the bar itself is not on screen, when isVisible
      // would be false.
      if (channel_[m]->isVisibleTo(this)) mode = (m + 1) % 3;
    }
  }
  ShowChannelMode(mode);
}

bool CPlayBarDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    for (QLabel* c : channel_) {
      if (watched == c) {
        CycleChannelMode();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CPlayBarDlg::resizeEvent(QResizeEvent*) { LayOut(); }

void CPlayBarDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

void CPlayBarDlg::SetTimeText(const QString& text) {
  // An unchanged text costs no layout. A new one places only the time and status labels again; the
  // toolbar keeps its last layout.
  if (text == time_->text()) return;
  time_->setText(text);
  // A narrow bar gives the status text what the time text leaves.
  const BarLayout l = LayOutBar(width(), time_->sizeHint().width());
  Place(time_, l.time);
  Place(status_, l.status);
}

void CPlayBarDlg::Place(QWidget* w, const BarRect& r) {
  w->setGeometry(r.left, r.top, r.Width(), r.Height());
}

void CPlayBarDlg::LayOut() {
  QFont arial("Arial");
  arial.setPixelSize(14);
  status_->setFont(arial);
  time_->setFont(arial);
  // The fonts must be set before this line, because sizeHint measures the time text in the label's
  // current font.
  const BarLayout l = LayOutBar(width(), time_->sizeHint().width());
  for (QLabel* c : channel_) Place(c, l.channelIcon);
  Place(fileIcon_, l.fileIcon);
  Place(time_, l.time);
  Place(status_, l.status);
  placeholder_ = l.placeholderWidth;
  // Buttons in order up to the placeholder; the mute buttons just left of the volume slider.
  toolbar_->setGeometry(0, 0, width(), 2 + kToolButtonHeight + 2);
  int x = 0, left = 0;
  bool beforePlaceholder = true;
  for (int id : kToolIds) {
    if (id == 0) {
      x += l.separatorWidth;
    } else if (id == kPlaceholderId) {
      beforePlaceholder = false;
    } else if (QToolButton* b = Button(id); b && beforePlaceholder) {
      // `left` counts hidden buttons too. With leftButtonsShown at 3, buttons 1002, 32774 and
      // 32775 get counts 0 to 2 and show, and all later ones are hidden.
      b->setVisible(left++ < l.leftButtonsShown);
      b->move(x, 2);
      // A hidden button takes no room. isVisibleTo is used because isVisible is false for every
      // button until the bar is shown, as in the constructor's call.
      if (b->isVisibleTo(toolbar_)) x += kToolButtonWidth;
    } else if (b && id != kVolumeId) {
      // Both mute buttons go to the same point, which works because ShowMuted leaves just one of
      // them visible.
      b->move(l.info.right, 2);
    }
  }
  // info_ is a child of toolbar_, which sits at (0, 0) of the bar, so the bar's coordinates fit it
  // unchanged. Moving the toolbar would shift it and the mute buttons.
  Place(info_, l.info);
  Place(volume_, l.volume);
  // The slider is a sibling of the full-width toolbar, and beneath it would be covered and get no
  // mouse input.
  volume_->raise();
}

}  // namespace wavelumen
