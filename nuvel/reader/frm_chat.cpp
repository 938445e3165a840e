/*
 * Runs one chat window: a history box, an input box and the buttons around them, for talk with a
 * single partner. StartChat names the partner, shows the window and enters it with the controller;
 * EndChat takes it out again on close or destruction. Outgoing text goes from btnSendClick through
 * SendChatText, which writes it to the history and hands it to the core. AddChatText writes a
 * message as a header line and an indented body, both through AddHistoryLine. The controller is
 * held by reference and must outlive the window.
 */
#include "nuvel/reader/frm_chat.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDialog>
#include <QKeyEvent>
#include <QScreen>
#include <QSplitter>
#include <QTextBlock>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/widgets/face_picker.h"
#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/font_text.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

const QColor kOwnHeader(128, 128, 0);  // olive
const QColor kPeerHeader(0, 0, 255);   // blue
constexpr int kMessageIndent = 8;
constexpr int kMinWidth = 480, kMinHeight = 440;
constexpr int kFormWidth = 472, kFormHeight = 447;

// Without focus, a click on one of these buttons leaves the caret in the input box.
QPushButton* Button(QWidget* parent, const char* text, const char* hint = nullptr) {
  auto* b = new QPushButton(Q(text), parent);
  if (hint) b->setToolTip(Q(hint));
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QString ProgramFolder(const char* sub) {
  return QString::fromStdString(plat::OsPath(plat::GetProgramDir() + sub)) + '/';
}

}  // namespace

TFrmChat::TFrmChat(TChatCtrl& ctrl) : QWidget(nullptr, Qt::Window), ctrl_(ctrl) {
  setObjectName("TFrmChat");
  setWindowTitle(Q("聊天窗体"));
  // Closing also deletes the window, so it must be created with new, and a plain pointer to it is
  // not valid for long after close.
  setAttribute(Qt::WA_DeleteOnClose);
  // The larger value wins on each axis: 472 against 480 and 447 against 440 open the window at 480
  // × 447.
  resize(std::max(kFormWidth, kMinWidth), std::max(kFormHeight, kMinHeight));
  frame_ = new TResizableFrame(this, Q("聊天窗体"));
  setMinimumSize(kMinWidth, kMinHeight);
  FDefaultFont = QFont(Q("宋体"));
  FDefaultFont.setPointSize(9);
  chatFont_ = FDefaultFont;
  // Peer names are shown as they are, never as markup.
  lblCaption = frame_->lblTitle;
  lblCaption->setTextFormat(Qt::PlainText);
  btnMin = frame_->btnMin;
  btnMax = frame_->btnMax;
  btnClose = frame_->btnClose;
  // The work area's size when maximised, not only the state.
  QObject::disconnect(btnMax, nullptr, this, nullptr);
  // The position in this array is the kind passed to OpenNavigation, 0 to 4, so reordering the
  // captions changes what the buttons open.
  const char* contentHints[5] = {"首页", "报纸", "杂志", "视频", "游戏"};
  for (int i = 0; i < 5; ++i) {
    btnContent[i] = Button(this, contentHints[i], contentHints[i]);
    connect(btnContent[i], &QPushButton::clicked, this, [this, i] { OpenNavigation(i); });
  }
  chatPanel = new QWidget(this);
  splitter_ = new QSplitter(Qt::Vertical, chatPanel);
  redtAll = new TICERichEdit(splitter_);
  redtAll->setReadOnly(true);
  redtAll->SetHistoryLimit(kChatHistoryLines, kChatHistoryChars);
  toolRow_ = new QWidget(splitter_);
  btnFont = Button(toolRow_, "A", "聊天字体");
  btnFont->setGeometry(2, 2, 24, 22);
  btnFace = Button(toolRow_, "☺", "聊天表情");
  btnFace->setGeometry(30, 2, 24, 22);
  btnFace->setVisible(false);
  redtSend = new TICERichEdit(splitter_);
  redtSend->installEventFilter(this);
  // Stretch factors go by the order of creation in the splitter: 0 is the history, 1 the tool row,
  // 2 the input box. Extra height is shared 3 to 1 between history and input.
  splitter_->setStretchFactor(0, 3);
  splitter_->setStretchFactor(2, 1);
  btnChatHis = Button(this, "聊天纪录");
  btnChatHis->setVisible(false);
  btnClose2 = Button(this, "关闭(C)");
  btnSend = Button(this, "发送(S)");
  imgFace = new QLabel(this);
  imgFace->setFixedSize(64, 64);
  imgFace->setStyleSheet("background: #dde8f4; border: 1px solid #8aa8c8;");
  btnFaceChange = Button(this, "…");
  lblUserName = new QLabel(this);
  lblUserName->setTextFormat(Qt::PlainText);
  lblUserName->setCursor(Qt::PointingHandCursor);
  lblUserName->installEventFilter(this);
  connect(btnSend, &QPushButton::clicked, this, [this] { btnSendClick(); });
  connect(btnClose2, &QPushButton::clicked, this, [this] { close(); });
  // Must come after the disconnect above, which would drop this connection too.
  connect(btnMax, &QAbstractButton::clicked, this, [this] { btnMaxClick(); });
  connect(btnFont, &QPushButton::clicked, this, [this] { ChooseChatFont(); });
  // FormCreate
  TChatEnvironment& env = ctrl_.Env();
  redtAll->FileSearchPath = env.graphicsFolder.isEmpty() ? ProgramFolder("Graphics") : env.graphicsFolder;
  redtSend->FileSearchPath = env.emotionsFolder.isEmpty() ? ProgramFolder("Emotions") : env.emotionsFolder;
  ResizeFrame();
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

// After a normal close this does nothing, because closeEvent has already cleared registered_.
TFrmChat::~TFrmChat() { EndChat(); }

// FMyName has to be set before any message is added, since AddChatText tells own lines from the
// partner's by it. FPeerName must stay unchanged until EndChat, which removes the chat under that
// name.
void TFrmChat::StartChat(const QString& peerName, bool activate) {
  FMyName = ctrl_.MyName();
  FPeerName = peerName;
  lblUserName->setText(peerName);
  const QString caption = Q("与 %1 聊天中").arg(peerName);
  lblCaption->setText(caption);
  setWindowTitle(caption);
  // A window a message opened does not take the focus from what the user is typing.
  setAttribute(Qt::WA_ShowWithoutActivating, !activate);
  // The attribute above takes effect at show, so it has to be set first.
  show();
  if (activate) activateWindow();
  ctrl_.AddChat(peerName, static_cast<uintptr_t>(winId()), this);
  registered_ = true;
}

// The block format is merged over everything from the position AddLine reports to the end, so each
// paragraph of a message with several lines gets the indent. The position is clamped because a
// cursor ignores one outside the document.
void TFrmChat::AddHistoryLine(const QString& text, const QTextCharFormat& format, int indent) {
  const int start = redtAll->AddLine(text, format);
  QTextBlockFormat block;
  block.setLeftMargin(indent);
  block.setTextIndent(0);
  QTextCursor c(redtAll->document());
  c.setPosition(std::clamp(start, 0, redtAll->GetTextLength()));
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.mergeBlockFormat(block);
}

void TFrmChat::AddChatText(const QString& name, const QString& time, const QString& text, const QFont& font,
                           const QColor& color) {
  QTextCharFormat header;
  header.setFont(FDefaultFont);
  header.setForeground(name == FMyName ? kOwnHeader : kPeerHeader);
  // The two-argument arg fills both places in one pass, so a name such as "a%2" stays as typed;
  // chained calls would put the time inside it.
  AddHistoryLine(QStringLiteral("%1 %2").arg(name, time), header, 0);
  redtAll->ScrollToEnd();
  QTextCharFormat body;
  body.setFont(font);
  body.setForeground(color);
  AddHistoryLine(text, body, kMessageIndent);
  redtAll->ScrollToEnd();
  if (name != FMyName) FlashCaption();
}

// The own line is shown before the send is tried, so a failure appears as a red line beneath it. A
// result of 0 means failure, and a missing core counts as 0.
bool TFrmChat::SendChatText(const QString& name, const QString& time, const QString& text) {
  // The wire carries GBK: what cannot be written goes as '?', and our line shows what went.
  std::string gbk = plat::Utf8ToGbkLossy(text.toStdString());
  QString sent = QString::fromStdString(plat::GbkToUtf8Lossy(gbk));
  QString shown = sent;
  // Only the shown copy gets plain line feeds; the bytes sent keep their breaks.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  AddChatText(name, time, shown, chatFont_, chatColor_);
  TCoreProxy* core = ctrl_.Env().core;
  const std::string font = FontToString(FromQFont(chatFont_, chatColor_));
  const int r = core ? core->SendIMText(plat::Utf8ToGbkLossy(FPeerName.toStdString()), gbk, font, 0, 0) : 0;
  if (r != 0) return true;
  QTextCharFormat failed;
  failed.setFont(FDefaultFont);
  failed.setForeground(Qt::red);
  AddHistoryLine(Q("发送失败"), failed, kMessageIndent);
  redtAll->ScrollToEnd();
  return false;
}

QString TFrmChat::NowText() const {
  plat::SYSTEMTIME t;
  plat::GetLocalTime(&t);
  // The form the partner's messages carry their time in, so that both sides' headers read alike.
  return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                           t.wSecond);
}

void TFrmChat::btnSendClick() {
  const QString text = redtSend->TextWithPictureTokens();
  // Trimming serves only this test; other text is sent with its outer spaces.
  if (text.trimmed().isEmpty()) return;
  // Unsent text stays for another try.
  if (!SendChatText(FMyName, NowText(), text)) return;
  redtSend->clear();
}

void TFrmChat::EndChat() {
  if (!registered_) return;
  // Cleared before the call, so that a nested or second EndChat returns at once.
  registered_ = false;
  ctrl_.RemoveChat(FPeerName);
}

void TFrmChat::ChooseChatFont() {
  bool ok = false;
  const QFont font = QFontDialog::getFont(&ok, chatFont_, this, Q("聊天字体"));
  if (ok) SetChatFont(font, chatColor_);
}

// Applies to the whole input box and to messages sent from now on; history lines keep the format
// they were written with.
void TFrmChat::SetChatFont(const QFont& font, const QColor& color) {
  chatFont_ = font;
  chatColor_ = color;
  redtSend->setFont(font);
  QPalette p = redtSend->palette();
  p.setColor(QPalette::Text, color);
  redtSend->setPalette(p);
}

void TFrmChat::OpenNavigation(int kind) {
  if (ctrl_.Env().OpenNavigation) ctrl_.Env().OpenNavigation(kind);
}

void TFrmChat::FlashCaption() {
  ++flashes_;
  // A duration of 0 keeps the alert up until the window becomes active; an active window gets
  // none.
  QApplication::alert(this, 0);
}

void TFrmChat::btnMaxClick() {
  if (isMaximized()) {
    showNormal();
    return;
  }
  showMaximized();
  if (QScreen* s = screen()) setGeometry(s->availableGeometry());
}

// Places the children by hand, the right column and bottom row measured from the far edges. At 480
// × 447 the panel spans x 8 to 348 and y 78 to 405, the face starts at x 350 and the lower buttons
// at y 412.
void TFrmChat::ResizeFrame() {
  const int w = width(), h = height();
  for (int i = 0; i < 5; ++i) btnContent[i]->setGeometry(20 + 50 * i, 37, 46, 30);
  btnChatHis->setGeometry(8, h - 35, 64, 24);
  btnClose2->setGeometry(w - 270, h - 35, 64, 24);
  btnSend->setGeometry(w - 200, h - 35, 64, 24);
  imgFace->move(w - 130, 74);
  btnFaceChange->setGeometry(imgFace->x() + imgFace->width() + 2, 78, 22, 22);
  lblUserName->setGeometry(w - 130, 150, 120, 18);
  chatPanel->setGeometry(8, 78, w - 140, h - 120);
  splitter_->setGeometry(chatPanel->rect());
  // Equal limits fix the row at 26, so dragging the splitter only moves height between history and
  // input.
  toolRow_->setMinimumHeight(26);
  toolRow_->setMaximumHeight(26);
}

bool TFrmChat::event(QEvent* e) {
  if (e->type() == kFacePickedEvent) {
    // WMFacePicked: the picker keeps what was picked.
    TfrmFace* face = ctrl_.Env().FacePicker ? ctrl_.Env().FacePicker() : nullptr;
    // An index of -1 means nothing was picked; the event is still consumed.
    if (face && face->FPickedIndex != -1) {
      redtSend->AddMarkupText(QStringLiteral("<I@%1>").arg(face->FPickedFile), 10, Qt::black);
      redtSend->ScrollToEnd();
    }
    return true;
  }
  return QWidget::event(e);
}

bool TFrmChat::eventFilter(QObject* watched, QEvent* e) {
  if (watched == redtSend && e->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(e);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // The keypad flag is masked out, so Ctrl with the keypad's Enter sends too. The exact
    // comparison below lets Ctrl+Shift+Enter through to the editor.
    const Qt::KeyboardModifiers mods =
        key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    // Taken at the press, so that no line break is typed and the release has nothing to undo.
    if (enter && mods == Qt::ControlModifier) {
      btnSendClick();
      return true;
    }
  }
  // A label has no click signal, so the mouse release stands in for one and asks for the partner's
  // details.
  if (watched == lblUserName && e->type() == QEvent::MouseButtonRelease) {
    if (ctrl_.Env().ShowFriendInfo) ctrl_.Env().ShowFriendInfo(FPeerName);
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

void TFrmChat::closeEvent(QCloseEvent* e) {
  // Deletion follows only after the close, so the chat is removed now and the controller does not
  // keep a closed window until then.
  EndChat();
  QWidget::closeEvent(e);
}

void TFrmChat::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ResizeFrame();
}
