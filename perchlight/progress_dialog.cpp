#include "perchlight/progress_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <map>
#include <set>

#include "platform/codepage.h"

namespace perchlight {
namespace {

QString FromGbk(const std::string& gbk) { return QString::fromStdString(plat::GbkToUtf8Lossy(gbk)); }

// A system close or Escape is the dialog's own business, not QDialog's.
//
// The dialog comes up at once when the window before it (the save dialog) closes on a key's
// press: that key, still held, repeats into this one, where Return or a mnemonic would press a
// button (取消, the default, cancelled the download just started). A key counts here only from a
// press of its own in this dialog; a held key is told by its repeats, or by a release without a
// press here that the next press follows at the same instant (a repeat not marked as one).
class Dialog109 : public QDialog {
 public:
  std::function<void()> onClose;

  // The dialog and each of its widgets hand it their keys first.
  void WatchKeys() {
    installEventFilter(this);
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (onClose) onClose();
  }
  void reject() override {}

  bool eventFilter(QObject* watched, QEvent* e) override {
    // A key goes to the focused widget first; what that passes on was judged there.
    if (watched != (focusWidget() ? focusWidget() : this)) return QDialog::eventFilter(watched, e);
    switch (e->type()) {
      case QEvent::ShortcutOverride: {
        if (!HeldFromBefore(*static_cast<QKeyEvent*>(e))) break;
        // Taken here, so no shortcut or mnemonic runs for it.
        e->accept();
        return true;
      }
      case QEvent::KeyPress: {
        const auto& key = *static_cast<QKeyEvent*>(e);
        if (HeldFromBefore(key)) return true;
        pressedHere_.insert(key.key());
        releasedAt_.erase(key.key());
        break;
      }
      case QEvent::KeyRelease: {
        const auto& key = *static_cast<QKeyEvent*>(e);
        if (pressedHere_.contains(key.key())) {
          if (!key.isAutoRepeat()) pressedHere_.erase(key.key());
          break;
        }
        releasedAt_[key.key()] = key.timestamp();
        return true;
      }
      default:
        break;
    }
    return QDialog::eventFilter(watched, e);
  }

 private:
  bool HeldFromBefore(const QKeyEvent& key) const {
    if (pressedHere_.contains(key.key())) return false;
    if (key.isAutoRepeat()) return true;
    const auto released = releasedAt_.find(key.key());
    return released != releasedAt_.end() && released->second == key.timestamp();
  }

  std::set<int> pressedHere_;
  std::map<int, uint64_t> releasedAt_;
};

}  // namespace

struct ProgressDialog::Impl {
  QPointer<Dialog109> dialog;
  QLabel *animation, *state, *file, *time, *target, *rate, *doneLabel, *doneIcon;
  QProgressBar* bar;
  QCheckBox* autoClose;
  QPushButton *action, *folder, *cancel;
  QMovie* movie;
  // What the widgets show now: a report converts and sets only the texts it changed.
  ProgressLook shown;
  bool drawn = false;
  double unitX = 1.5, unitY = 1.625;  // pixels per dialog unit, from the font

  QRect Units(int x, int y, int w, int h) const {
    return QRect(qRound(x * unitX), qRound(y * unitY), qRound(w * unitX), qRound(h * unitY));
  }
  template <class W>
  W* Put(W* w, int x, int y, int cx, int cy) {
    w->setGeometry(Units(x, y, cx, cy));
    return w;
  }
};

ProgressDialog::ProgressDialog(bool autoClose, const Events& events) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  auto* d = new Dialog109;
  m.dialog = d;
  d->setAttribute(Qt::WA_DeleteOnClose, false);
  d->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("SimSun"));
  font.setFamilies(
      {QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
  font.setPointSize(9);
  d->setFont(font);
  QFontMetrics fm(font);
  // Dialog units: a quarter of the average character width, an eighth of the height.
  m.unitX = fm.averageCharWidth() / 4.0;
  m.unitY = fm.height() / 8.0;
  d->setFixedSize(qRound(246 * m.unitX), qRound(145 * m.unitY));

  m.animation = m.Put(new QLabel(d), 7, 4, 232, 26);
  m.movie = new QMovie(QStringLiteral(":/perchlight/transfer.gif"), QByteArray(), d);
  m.animation->setMovie(m.movie);
  m.doneIcon = m.Put(new QLabel(d), 7, 6, 20, 20);
  m.doneIcon->setPixmap(QPixmap(QStringLiteral(":/perchlight/done.png")));
  m.doneLabel = m.Put(new QLabel(d), 32, 12, 100, 10);
  m.state = m.Put(new QLabel(d), 7, 34, 232, 9);
  m.file = m.Put(new QLabel(d), 7, 45, 232, 9);
  m.bar = m.Put(new QProgressBar(d), 7, 57, 232, 10);
  m.bar->setRange(0, 100);
  m.bar->setTextVisible(false);
  m.time = m.Put(new QLabel(d), 7, 71, 232, 9);
  m.target = m.Put(new QLabel(d), 7, 82, 232, 9);
  m.rate = m.Put(new QLabel(d), 7, 93, 232, 9);
  m.autoClose = m.Put(new QCheckBox(QString::fromUtf8("下载完毕后关闭该对话框(&C)"), d), 7, 106, 232, 10);
  m.autoClose->setChecked(autoClose);
  m.action = m.Put(new QPushButton(d), 79, 124, 50, 14);
  m.folder = m.Put(new QPushButton(d), 133, 124, 60, 14);
  m.cancel = m.Put(new QPushButton(d), 197, 124, 42, 14);
  m.doneLabel->setText(QString::fromUtf8("下载完毕"));
  m.doneLabel->hide();
  m.doneIcon->hide();
  for (QLabel* l : {m.state, m.file, m.time, m.target, m.rate}) l->setTextFormat(Qt::PlainText);
  for (QPushButton* b : {m.action, m.folder}) b->setAutoDefault(false);
  m.cancel->setDefault(true);

  auto forward = [events](int id) {
    return [events, id] {
      if (events.button) events.button(id);
    };
  };
  QObject::connect(m.action, &QPushButton::clicked, d, forward(kButtonAction));
  QObject::connect(m.folder, &QPushButton::clicked, d, forward(kButtonFolder));
  QObject::connect(m.cancel, &QPushButton::clicked, d, forward(kButtonCancel));
  d->onClose = events.systemClose;
  d->WatchKeys();
}

ProgressDialog::~ProgressDialog() {
  // Often called from the dialog's own button: the widget goes once its event is over.
  if (impl_->dialog) {
    impl_->dialog->onClose = nullptr;
    impl_->dialog->hide();
    impl_->dialog->deleteLater();
  }
}

QDialog* ProgressDialog::Widget() const { return impl_->dialog; }

void ProgressDialog::Show() {
  Impl& m = *impl_;
  if (!m.dialog) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen) {
    QRect area = screen->availableGeometry();
    QRect frame(QPoint(), m.dialog->size());
    frame.moveCenter(area.center());
    m.dialog->move(frame.topLeft());
  }
  m.dialog->showNormal();
  m.dialog->raise();
  m.dialog->activateWindow();
  m.cancel->setFocus();
}

void ProgressDialog::Update(const ProgressLook& look) {
  Impl& m = *impl_;
  if (!m.dialog) return;
  auto text = [&](const std::string& now, std::string& was, auto set) {
    if (m.drawn && now == was) return;
    was = now;
    set(FromGbk(now));
  };
  text(look.title, m.shown.title, [&](const QString& t) { m.dialog->setWindowTitle(t); });
  text(look.stateLabel, m.shown.stateLabel, [&](const QString& t) { m.state->setText(t); });
  text(look.fileLine, m.shown.fileLine, [&](const QString& t) { m.file->setText(t); });
  text(look.timeLine, m.shown.timeLine, [&](const QString& t) { m.time->setText(t); });
  text(look.targetLine, m.shown.targetLine, [&](const QString& t) { m.target->setText(t); });
  text(look.rateLine, m.shown.rateLine, [&](const QString& t) { m.rate->setText(t); });
  text(look.actionButton, m.shown.actionButton, [&](const QString& t) { m.action->setText(t); });
  text(look.folderButton, m.shown.folderButton, [&](const QString& t) { m.folder->setText(t); });
  text(look.cancelButton, m.shown.cancelButton, [&](const QString& t) { m.cancel->setText(t); });
  m.drawn = true;
  m.bar->setValue(look.percent);
  m.animation->setVisible(!look.finished);
  m.doneLabel->setVisible(look.finished);
  m.doneIcon->setVisible(look.finished);
  if (look.animating && !look.finished) {
    if (m.movie->state() != QMovie::Running) m.movie->start();
  } else {
    m.movie->stop();
  }
}

bool ProgressDialog::AutoCloseTicked() const { return impl_->dialog && impl_->autoClose->isChecked(); }

}  // namespace perchlight
