/*
 * Runs the two frameless windows of the login: TfrmLogin, which collects the account and password,
 * and TfrmLoginProp, which shows progress or a timed notice. TfrmLogin does no login itself; it
 * ends with a result code, and the caller then reads the fields. In TfrmLoginProp, Timer1 moves
 * the bar, while ShowNotice blocks in an event loop of its own until its time is up or a press
 * ends it. noticeLoop_ is set just for that time and decides whether a press ends the notice or
 * drags the window.
 */
#include "nuvel/reader/login_dialogs.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QWindow>

#include "nuvel/reader/main_form.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/password_edit.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

QRegion RoundedRegion(int w, int h, int radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, w, h), radius, radius);
  // A mask is made of whole pixels, so the rounded path is flattened to a polygon with integer
  // corners.
  return QRegion(path.toFillPolygon().toPolygon());
}

int GbkBytes(const QString& text) {
  return static_cast<int>(plat::Utf8ToGbkLossy(text.toStdString()).size());
}

// Keeps a field within its size in GBK bytes, the unit the core's records count in.
void LimitGbkBytes(QLineEdit* edit, int bytes) {
  // textChanged also fires for setText, so texts filled in by code are limited too. The setText
  // below comes back here once more and stops at the first test, as the cut text fits.
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, bytes](const QString& text) {
    if (GbkBytes(text) <= bytes) return;
    QString cut = text;
    while (!cut.isEmpty() && GbkBytes(cut) > bytes) cut.chop(1);
    // chop takes one UTF-16 unit, so it can leave the first half of a surrogate pair behind.
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
    edit->setText(cut);
  });
}

QPushButton* Button(QWidget* parent, const char* text, QRect at) {
  auto* b = new QPushButton(Q(text), parent);
  b->setGeometry(at);
  // Buttons in a QDialog are auto-default otherwise, and Enter could press one; eventFilter
  // handles Enter in the two fields.
  b->setAutoDefault(false);
  return b;
}

std::string Trimmed(const QString& s) { return s.trimmed().toStdString(); }

}  // namespace

// ---- TfrmLogin

TfrmLogin::TfrmLogin(QWidget* owner) : QDialog(owner, Qt::FramelessWindowHint | Qt::Dialog) {
  setObjectName("TfrmLogin");
  setWindowTitle(Q("登录"));
  setFixedSize(398, 274);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0xDE, 0xEB, 0xF7));
  setPalette(p);
  setAutoFillBackground(true);
  imgIcon = new QLabel(this);
  imgIcon->setGeometry(12, 36, 64, 64);
  imgIcon->installEventFilter(this);
  lblTitle = new QLabel(Q("登录晨星阅览"), this);
  lblTitle->setGeometry(10, 3, 260, 18);
  // The title lies over the drag bar; letting presses through lets mousePressEvent start the move.
  lblTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
  btnMinize = Button(this, "_", QRect(340, 2, 22, 18));
  btnClose = Button(this, "×", QRect(366, 2, 22, 18));
  auto* userLabel = new QLabel(Q("帐号："), this);
  userLabel->setGeometry(92, 60, 60, 22);
  edtUserName = new QLineEdit(this);
  edtUserName->setGeometry(152, 60, 150, 22);
  LimitGbkBytes(edtUserName, kUserNameBytes);
  edtUserName->installEventFilter(this);
  auto* passwordLabel = new QLabel(Q("密码："), this);
  passwordLabel->setGeometry(92, 100, 60, 22);
  edtPassword = new QLineEdit(this);
  edtPassword->setGeometry(152, 100, 150, 22);
  ShowPasswordAsStars(edtPassword);
  LimitGbkBytes(edtPassword, kPasswordBytes);
  edtPassword->installEventFilter(this);
  btnRegister = Button(this, "注册新用户", QRect(310, 60, 80, 22));
  btnForget = Button(this, "忘记密码", QRect(310, 100, 80, 22));
  btnProxyConfig = Button(this, "网络设置", QRect(20, 230, 80, 26));
  btnLogin = Button(this, "登录", QRect(210, 230, 80, 26));
  btnCancel = Button(this, "取消", QRect(300, 230, 80, 26));
  connect(btnLogin, &QPushButton::clicked, this, [this] { btnLoginClick(); });
  // Cancel gives 2, while the close button's reject() gives 0, so the caller can tell them apart.
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
  connect(btnMinize, &QPushButton::clicked, this, [this] {
    if (QWidget* main = parentWidget()) main->showMinimized();
    showMinimized();
  });
  connect(btnRegister, &QPushButton::clicked, this, [this] {
    if (!OnRegister) return LogMissing("the registration dialog");
    std::string user, password;
    // When the handler returns false, both fields keep what was typed.
    if (!OnRegister(this, &user, &password)) return;
    edtUserName->setText(QString::fromStdString(user));
    edtPassword->setText(QString::fromStdString(password));
  });
  connect(btnForget, &QPushButton::clicked, this, [this] {
    if (!OnForget) return LogMissing("the forgotten-password dialog");
    OnForget(this, UserName());
  });
  connect(btnProxyConfig, &QPushButton::clicked, this, [this] {
    if (!OnProxyConfig) return LogMissing("the network settings dialog");
    OnProxyConfig(this);
  });
  if (QScreen* s = screen()) move(s->geometry().center() - rect().center());
}

std::string TfrmLogin::UserName() const { return Trimmed(edtUserName->text()); }
// Not trimmed, unlike the user name: blanks at the ends belong to the password.
std::string TfrmLogin::Password() const { return edtPassword->text().toStdString(); }
void TfrmLogin::SetUserName(const std::string& utf8) { edtUserName->setText(QString::fromStdString(utf8)); }

bool TfrmLogin::DragsAt(QPoint p) {
  // This strip around the two title buttons does not drag: (300, 10) is refused, while (100, 10)
  // and (300, 22) are taken. The limit of 23 below matches the 24-pixel bar that paintEvent fills.
  const bool buttons = p.x() >= 291 && p.x() <= 388 && p.y() < 20;
  return p.y() <= 23 && !buttons;
}

void TfrmLogin::btnLoginClick() {
  const QString title = Q(kApplicationTitle);
  if (edtUserName->text().trimmed().isEmpty()) {
    ShowMessageBox(this, Q("登录的帐号不能为空，请重新输入"), title, MB_ICONINFORMATION);
    return;
  }
  if (edtPassword->text().trimmed().isEmpty()) {
    ShowMessageBox(this, Q("登录的密码不能为空，请重新输入"), title, MB_ICONINFORMATION);
    return;
  }
  // Reached with both fields non-blank; 1 is the result that stands for a login.
  done(1);
}

bool TfrmLogin::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched == edtUserName) {
        // Enter in the name field moves on to the next widget. Returning true keeps the key from
        // the field and the dialog.
        focusNextChild();
        return true;
      }
      if (watched == edtPassword) {
        btnLoginClick();
        return true;
      }
    }
  }
  if (watched == imgIcon && event->type() == QEvent::MouseButtonDblClick) {
    done(2);
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmLogin::mousePressEvent(QMouseEvent* event) {
  // windowHandle() is null until the native window exists, and the move is left to the window
  // system.
  if (event->button() == Qt::LeftButton && DragsAt(event->position().toPoint()) && windowHandle()) {
    windowHandle()->startSystemMove();
    return;
  }
  QDialog::mousePressEvent(event);
}

void TfrmLogin::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter painter(this);
  painter.fillRect(QRect(0, 0, width(), 24), QColor(0x3A, 0x6E, 0xA5));
  painter.setPen(QColor(0x3A, 0x6E, 0xA5));
  // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so it is made
  // smaller to stay visible.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TfrmLogin::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  setMask(RoundedRegion(width(), height(), 6));
}

// ---- TfrmLoginProp

namespace {
constexpr int kBarLeft = 17;
constexpr int kBarSpan = 459;
constexpr int kTimerMs = 200;
// Under the virtual clock the notice's end comes without real time passing: look often.
constexpr int kVirtualLookMs = 10;
}  // namespace

TfrmLoginProp::TfrmLoginProp(QWidget* owner)
    : QWidget(owner, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
  setObjectName("TfrmLoginProp");
  setWindowTitle(Q("登录进度"));
  setFixedSize(596, 122);
  setMask(RoundedRegion(594, 122, 10));
  img1 = new QLabel(this);
  img1->setGeometry(0, 0, 596, 122);
  img1->setStyleSheet("background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f4f8fc, stop:1 #c8dcf0);");
  img1->installEventFilter(this);
  img3 = new QLabel(this);
  img3->setGeometry(kBarLeft, 80, 100, 20);
  img3->setStyleSheet("background: #3a6ea5;");
  img3->installEventFilter(this);
  lblHind = new QLabel(this);
  lblHind->setGeometry(20, 30, 556, 40);
  // Presses on the text fall through to img1 below it, whose filter drags the window or ends the
  // notice.
  lblHind->setAttribute(Qt::WA_TransparentForMouseEvents);
  btnClose = new QPushButton(Q("×"), this);
  btnClose->setGeometry(566, 4, 22, 18);
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  Timer1.setInterval(kTimerMs);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1.start();
  if (QScreen* s = screen()) move(s->geometry().center() - rect().center());
}

TfrmLoginProp::~TfrmLoginProp() { EndNotice(); }

// The left edge is added again on each tick, so a step is 18 pixels: 17, 35, 53 and so on to 467.
// From there 468 % 459 is 9, and the bar starts over at 26.
void TfrmLoginProp::Timer1Timer() { img3->move((img3->x() + 1) % kBarSpan + kBarLeft, img3->y()); }

void TfrmLoginProp::btnCloseClick() {
  lblHind->setText(Q("正在取消，请稍候……"));
  // The window stays open after this; the text tells the user to wait while the owner's handler
  // cancels.
  if (OnCancel) OnCancel();
}

void TfrmLoginProp::showEvent(QShowEvent* event) {
  if (!noticeLoop_) img3->move(kBarLeft, img3->y());
  QWidget::showEvent(event);
}

void TfrmLoginProp::closeEvent(QCloseEvent* event) {
  Timer1.stop();
  QWidget::closeEvent(event);
}

void TfrmLoginProp::mousePressEvent(QMouseEvent* event) {
  // The whole window drags, but for its close button (a child that takes its own presses).
  if (event->button() == Qt::LeftButton && !noticeLoop_ && windowHandle()) {
    windowHandle()->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(event);
}

bool TfrmLoginProp::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == img1 || watched == img3) && event->type() == QEvent::MouseButtonPress) {
    if (noticeLoop_) {
      EndNotice();
      return true;
    }
    // The event still has the label's coordinates, which does no harm, as mousePressEvent looks at
    // the button and not at the position.
    mousePressEvent(static_cast<QMouseEvent*>(event));
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmLoginProp::ShowNotice(const QString& text) {
  // A second call during a notice returns at once, so noticeLoop_ refers to one loop at a time.
  if (noticeLoop_ || EndRequested()) return;
  Timer1.stop();
  lblHind->setText(text);
  // Timer1 is stopped, so the bar stands still at full length, from 17 to 576.
  img3->setGeometry(kBarLeft, img3->y(), 559, img3->height());
  btnClose->setEnabled(false);
  QEventLoop loop;
  // The loop lives on this stack frame, so the pointer has to be cleared before the method
  // returns.
  noticeLoop_ = &loop;
  show();
  raise();
  const uint64_t end = plat::GetTickCount64() + kNoticeMs;
  QTimer due;
  due.setSingleShot(true);
  auto arm = [&] {
    // The clock decides, not the timer: if the timer fires before `end`, it is started again for
    // the rest.
    const uint64_t now = plat::GetTickCount64();
    if (now >= end) return loop.quit();
    due.start(plat::VirtualClock::Installed() ? kVirtualLookMs : static_cast<int>(end - now));
  };
  connect(&due, &QTimer::timeout, &loop, arm);
  arm();
  // quit() has no effect on a loop that is not running yet. Had arm() already found the time up,
  // exec() would start with no timer left to end it.
  if (plat::GetTickCount64() < end) loop.exec();
  noticeLoop_ = nullptr;
  hide();
  btnClose->setEnabled(true);
}

void TfrmLoginProp::EndNotice() {
  // Makes exec() return; ShowNotice then hides the window and clears the pointer itself. Without a
  // notice this does nothing.
  if (noticeLoop_) noticeLoop_->quit();
}
