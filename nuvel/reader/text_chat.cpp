/*
 * Runs a group chat window and feeds it with incoming instant messages. TChatMessageHandler
 * decodes each text event, makes the window when the first one comes and hands the text to
 * AddChatText, which writes it to the history or, while the window is hidden, holds it until
 * StartGroupChat replays it. LoadReaders fills the list that btnSendClick takes its recipients
 * from, and a platform timer repeats it with the last keys. The handler owns the environment and
 * the window keeps a reference to it, so the window has to go first. Names and message bodies
 * travel as GBK, while the widgets work in Unicode.
 */
#include "nuvel/reader/text_chat.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLocale>
#include <QScreen>
#include <QSplitter>
#include <algorithm>
#include <cstring>
#include <vector>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/im_event_records.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/widgets/face_picker.h"
#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/font_text.h"
#include "nuvel/widgets/list_sort.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/window_object.h"
#include "rosterly/NodeRecords.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
// The conversion is lossy in both directions, so text that was turned into a QString may not give
// back the same GBK bytes. Code that needs a name exactly keeps the raw bytes beside the text.
QString FromGbk(const std::string& gbk) { return QString::fromStdString(plat::GbkToUtf8Lossy(gbk)); }
std::string ToGbk(const QString& text) { return plat::Utf8ToGbkLossy(text.toStdString()); }

constexpr const char* kTimerClass = "TfrmTextChatTimer";
constexpr uintptr_t kTimer1 = 1;
constexpr int kFormWidth = 470, kFormHeight = 447;
constexpr int kMinWidth = 470, kMinHeight = 440;
const QColor kReceivedHeader(0, 0, 255);  // clBlue
const QColor kOwnHeader(0, 128, 0);       // clGreen
constexpr const char* kNotice =
    "<I@NOTIFY.gif>交谈中请勿轻信汇款、中奖等消息，更不要透露密码、银行帐号等个人信息。";
constexpr const char* kAllReaders = "所有人";
constexpr int kVirtualKeyNumpad3Digit = Qt::Key_3;

QPushButton* Button(QWidget* parent, const char* text, const char* hint = nullptr) {
  auto* b = new QPushButton(Q(text), parent);
  if (hint) b->setToolTip(Q(hint));
  // Without focus of its own, a clicked button leaves the caret in the send box.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QString ProgramFolder(const char* sub) {
  return QString::fromStdString(plat::OsPath(plat::GetProgramDir() + sub)) + '/';
}

QString NowText() {
  plat::SYSTEMTIME t;
  plat::GetLocalTime(&t);
  // The system's long time form, without a time zone.
  const QLocale locale = QLocale::system();
  QString format = locale.timeFormat(QLocale::LongFormat);
  // QTime knows no time zone, so the zone letter is cut from the format: "HH:mm:ss t" becomes
  // "HH:mm:ss " and the trim below takes the space left over.
  format.remove(QLatin1Char('t'));
  return locale.toString(QTime(t.wHour, t.wMinute, t.wSecond), format.trimmed());
}

QTextCharFormat HeaderFormat(const QColor& color) {
  QTextCharFormat f;
  QFont font(Q("宋体"));
  font.setPointSize(9);
  f.setFont(font);
  f.setForeground(color);
  return f;
}

TGroupFont ChatFontDefault() {
  TGroupFont f;
  // TGroupFont carries its name in GBK; GroupQFont turns it back for Qt.
  f.name = plat::Utf8ToGbkLossy("宋体");
  f.size = 9;
  return f;
}

}  // namespace

QColor GroupColor(int32_t color) {
  // Unsigned, so that the shift yields the plain high byte for negative values too: 0x80000005
  // gives 0x80 and low byte 5, the window background.
  const auto value = static_cast<uint32_t>(color);
  const uint32_t high = value >> 24;
  if (high == 0x80 || high == 0xFF) {
    switch (value & 0xFF) {
      case 5:  // window
        return QApplication::palette().color(QPalette::Base);
      case 13:  // highlight
        return QApplication::palette().color(QPalette::Highlight);
      default:  // window text and the rest
        return QApplication::palette().color(QPalette::WindowText);
    }
  }
  // Red sits in the lowest byte, the reverse of the usual RGB notation: 0x000000FF is pure red and
  // 0x00FF0000 pure blue. A high byte other than the two tested above is ignored.
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

QFont GroupQFont(const TGroupFont& g) {
  QFont font(FromGbk(g.name));
  // The size can come from another reader's message, so it is held within the prefix limits before
  // Qt gets it.
  font.setPointSize(std::clamp(g.size, kMinPrefixSize, kMaxPrefixSize));
  font.setBold(g.bold);
  font.setItalic(g.italic);
  font.setUnderline(g.underline);
  return font;
}

// ---- TfrmTextChat

TfrmTextChat::TfrmTextChat(TTextChatEnvironment& env, QWidget* owner)
    : QWidget(owner, Qt::Window), env_(env), FChatFont(ChatFontDefault()) {
  setObjectName("frmTextChat");
  setWindowTitle(Q("读者互动"));
  resize(kFormWidth, kFormHeight);
  frame_ = new TResizableFrame(this, Q("读者互动"));
  setMinimumSize(kMinWidth, kMinHeight);
  FHistoryFont = QFont(Q("宋体"));
  FHistoryFont.setPointSize(9);
  // The caption and the three title buttons belong to the frame; these members only point at them.
  // Plain text keeps a paper name with angle brackets from being read as markup.
  lblCaption = frame_->lblTitle;
  lblCaption->setTextFormat(Qt::PlainText);
  btnMin = frame_->btnMin;
  btnMax = frame_->btnMax;
  btnClose = frame_->btnClose;
  btnClose->setToolTip(Q("关闭(C)"));
  // The work area's size when maximised, not only the state.
  QObject::disconnect(btnMax, nullptr, this, nullptr);
  // The index is also the kind handed to OpenNavigation, so reordering these entries changes what
  // each button opens.
  const char* contentHints[5] = {"首页", "报纸", "期刊", "视频", "游戏"};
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
  // Pasted formatting is dropped, since a message is sent in one font for its whole text.
  redtSend->setAcceptRichText(false);
  // The splitter numbers its children in the order they were made: 0 is the history, 1 the tool
  // row, 2 the send box. Spare height is shared 3 to 1 between the two editors; ResizeFrame pins
  // the tool row.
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
  lblFriends = new QLabel(Q("网友列表"), this);
  lsvReaderList = new QListWidget(this);
  lsvReaderList->setObjectName("lsvReaderList");
  lsvReaderList->setSelectionMode(QAbstractItemView::SingleSelection);
  lsvReaderList->setSelectionBehavior(QAbstractItemView::SelectRows);
  chbSendToAll = new QCheckBox(Q("发送给所有人"), this);
  chbSendToAll->setFocusPolicy(Qt::NoFocus);
  // The window previews keys wherever the focus is.
  for (QWidget* w : {static_cast<QWidget*>(redtSend), static_cast<QWidget*>(redtAll),
                     static_cast<QWidget*>(lsvReaderList)})
    w->installEventFilter(this);
  connect(btnSend, &QPushButton::clicked, this, [this] { btnSendClick(); });
  connect(btnClose2, &QPushButton::clicked, this, [this] { close(); });
  // The frame's own connection to this window was removed above; with both in place one click
  // would be handled twice.
  connect(btnMax, &QAbstractButton::clicked, this, [this] {
    if (isMaximized()) return showNormal();
    showMaximized();
    if (QScreen* s = screen()) setGeometry(s->availableGeometry());
  });
  connect(btnFont, &QPushButton::clicked, this, [this] { ChooseChatFont(); });
  connect(btnChatHis, &QPushButton::clicked, this, [this] {
    ShowMessageBox(this, redtSend->toPlainText(), Q(kApplicationTitle), MB_ICONINFORMATION);
  });
  // FormCreate: the send box writes in the chat font, the history in its own.
  redtSend->setFont(GroupQFont(FChatFont));
  redtAll->setFont(FHistoryFont);
  redtAll->FileSearchPath = env_.graphicsFolder.isEmpty() ? ProgramFolder("Graphics") : env_.graphicsFolder;
  redtSend->FileSearchPath = env_.emotionsFolder.isEmpty() ? ProgramFolder("Emotions") : env_.emotionsFolder;
  // The children have no positions yet, and Qt holds back the resize event of a hidden window
  // until it is shown, so the first layout is done by hand.
  ResizeFrame();
  if (owner)
    move(owner->geometry().center() - rect().center());
  else if (QScreen* s = QGuiApplication::primaryScreen())
    move(s->availableGeometry().center() - rect().center());
  // The reload runs on the platform's clock, visible or not.
  static const bool classRegistered = [] {
    // The static initialiser runs this once per process; later windows share the registered class.
    plat::WNDCLASS wc;
    wc.lpszClassName = kTimerClass;
    wc.lpfnWndProc = &TfrmTextChat::TimerProc;
    return plat::RegisterClass(&wc) != 0;
  }();
  (void)classRegistered;
  // A message-only window exists just to receive the timer. `this` goes along as the creation
  // parameter, from which TimerProc later finds the form again.
  timerWindow_ = plat::CreateWindowEx(0, kTimerClass, nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr,
                                      nullptr, this);
  plat::SetTimer(timerWindow_, kTimer1, kReaderReloadMs, nullptr);
}

TfrmTextChat::~TfrmTextChat() {
  // Timer and window are removed first, so that no tick can reach a form that is being taken down.
  plat::KillTimer(timerWindow_, kTimer1);
  plat::DestroyWindow(timerWindow_);
  if (trackerModule_) plat::FreeLibrary(trackerModule_);
}

plat::LRESULT TfrmTextChat::TimerProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  // Handles the message that ties the form to the window handle; the 1 returned lets the creation
  // go on.
  if (plat::KeepWindowObject(hwnd, msg, l)) return 1;
  if (msg == plat::WM_TIMER && w == kTimer1) {
    if (auto* form = plat::WindowObject<TfrmTextChat>(hwnd)) form->Timer1Timer();
    return 0;
  }
  return plat::DefWindowProc(hwnd, msg, w, l);
}

void TfrmTextChat::Timer1Timer() {
  // Nothing to reload before the keys were given (a window a message made has none).
  if (readersLoaded_) LoadReaders(FPaperID, FPartID);
}

void TfrmTextChat::BindTracker() {
  if (trackerBound_) return;
  // Set before the attempt, so a library that cannot be loaded is tried and logged once, not at
  // every reload.
  trackerBound_ = true;
  TTrackerFunctions& t = env_.tracker;
  if (t.QueryTrackerInfo && t.QueryTrackerLiaisonAddr) return;
  trackerModule_ = plat::LoadLibrary("Beaconry.dll");
  if (!trackerModule_) {
    LogMissing("the tracker library");
    return;
  }
  // Just the missing entries are filled, so a function supplied by the environment wins over the
  // library's. An export that is not found stays null, which LoadReaders and SendTo test before
  // calling.
  if (!t.QueryTrackerInfo)
    t.QueryTrackerInfo = reinterpret_cast<decltype(t.QueryTrackerInfo)>(
        plat::GetProcAddress(trackerModule_, "QueryTrackerInfo"));
  if (!t.QueryTrackerLiaisonAddr)
    t.QueryTrackerLiaisonAddr = reinterpret_cast<decltype(t.QueryTrackerLiaisonAddr)>(
        plat::GetProcAddress(trackerModule_, "QueryTrackerLiaisonAddr"));
}

// Asks the tracker for the readers of these keys and rebuilds the list in sorted order, with the
// selection restored by name. The keys are stored before the busy check, so a call that arrives
// during a running query is not lost: the next tick uses its keys.
void TfrmTextChat::LoadReaders(int paperId, int partId) {
  FPaperID = paperId;
  FPartID = partId;
  readersLoaded_ = true;
  // The query pumps messages: a timer tick or another call meanwhile waits for the next run.
  if (loadingReaders_) return;
  BindTracker();
  std::vector<char> buffer(kReaderListBytes);
  int size = kReaderListBytes;
  // Stays -1 when no query function is bound, which then counts as a failed query.
  int result = -1;
  QPointer<TfrmTextChat> self(this);
  loadingReaders_ = true;
  if (env_.tracker.QueryTrackerInfo)
    result = env_.tracker.QueryTrackerInfo(paperId, partId, 0, 0, 0, buffer.data(), &size);
  // The window may have been destroyed while the query pumped messages. From here on no member may
  // be touched without this check, not even the busy flag.
  if (!self) return;
  loadingReaders_ = false;
  // The answer belongs to the keys asked; keys changed meanwhile are asked at the next run.
  const QString selected = SelectedReader();
  // Cleared before the result is judged: after a failed query the list is empty and does not go on
  // showing readers from an earlier answer.
  lsvReaderList->clear();
  // The size is tested before it is cast to size_t, where a negative value would turn into a huge
  // length and read far past the buffer.
  if (result != 1 || size < 0 || size > kReaderListBytes) return;
  std::vector<std::pair<std::string, std::string>> rows;  // key, GBK name
  for (std::string& name : SplitReaderNames(buffer.data(), static_cast<size_t>(size))) {
    // The key is built once per name, not in every comparison, and the name is moved into the row
    // only after its UTF-8 form was taken.
    const std::string utf8 = plat::GbkToUtf8Lossy(name);
    rows.emplace_back(morvex::widgets::ListSortKey(utf8), std::move(name));
  }
  // Names with equal keys keep the order in which the tracker gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, gbk] : rows) {
    auto* item = new QListWidgetItem(FromGbk(gbk), lsvReaderList);
    // The raw bytes stay with the item because sending needs the exact name, which the displayed
    // text may no longer yield.
    item->setData(Qt::UserRole, QByteArray::fromStdString(gbk));
    // A reload keeps who the user chose: the next message goes to the same reader.
    if (!selected.isEmpty() && item->text() == selected) lsvReaderList->setCurrentItem(item);
  }
}

QStringList TfrmTextChat::Readers() const {
  QStringList out;
  for (int i = 0; i < lsvReaderList->count(); ++i) out << lsvReaderList->item(i)->text();
  return out;
}

QString TfrmTextChat::SelectedReader() const {
  const QList<QListWidgetItem*> items = lsvReaderList->selectedItems();
  return items.isEmpty() ? QString() : items.first()->text();
}

void TfrmTextChat::StartGroupChat(const QString& paperName) {
  // What came while the window was hidden is shown again after the notice.
  std::deque<THeldMessage> held;
  // Swapping empties the member at once, so each held message is replayed a single time.
  held.swap(held_);
  redtAll->clear();
  // Back to the default format, so that nothing of the previous chat's last message colours what
  // follows.
  redtAll->setCurrentCharFormat(QTextCharFormat());
  redtAll->AddMarkupText(Q(kNotice), 10, Qt::black);
  // Goes straight to AddHistory: the window may still be hidden here, and AddChatText would put
  // the messages back on hold and stamp them with a new time.
  for (const THeldMessage& m : held) AddHistory(m.from, QString(), m.font, m.text, m.time);
  FMyName = env_.MyName ? QString::fromStdString(env_.MyName()) : QString();
  FPaperName = paperName;
  lblUserName->setText(FMyName);
  const QString caption = Q("与《%1》网友聊天中").arg(paperName);
  lblCaption->setText(caption);
  setWindowTitle(caption);
  show();
  raise();
  activateWindow();
  // Repeated after show(), which can lay the history out at another size.
  redtAll->ScrollToEnd();
}

void TfrmTextChat::AddChatText(const QString& from, const QString& to, const TGroupFont& font,
                               const QString& text) {
  // Taken before the message is held, so a replayed message carries the time it arrived, not the
  // time the window was opened.
  const QString time = NowText();
  // Hidden, the window is only ever seen again through StartGroupChat, which shows what was
  // held: the history itself would be laid out for nobody.
  if (!isVisible() && !from.isEmpty()) {
    // Beyond the limit the oldest message is dropped: with 200 held, the next one pushes out the
    // first.
    held_.push_back({from, font, text, time});
    if (held_.size() > kMaxHiddenMessages) held_.pop_front();
    return;
  }
  AddHistory(from, to, font, text, time);
}

void TfrmTextChat::AddHistory(const QString& from, const QString& to, const TGroupFont& font,
                              const QString& text, const QString& time) {
  // An empty sender decides both wording and colour: an own message reads "12:30:00 对 Li 说:" in
  // green, a received one "12:30:00 Li 说:" in blue.
  QString header = from.isEmpty() ? time + Q(" 对 ") + to + Q(" 说:") : time + ' ' + from + Q(" 说:");
  QTextCharFormat body;
  body.setFont(GroupQFont(font));
  body.setForeground(GroupColor(font.color));
  QString shown = text;
  // Reduces each line break to one character, so that a carriage return is not left in the text.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Header and text in one edit: the history is laid out once per message.
  redtAll->AddLines({{header, HeaderFormat(from.isEmpty() ? kOwnHeader : kReceivedHeader)}, {shown, body}});
  redtAll->ScrollToEnd();
}

void TfrmTextChat::Message(const char* text) {
  ShowMessageBox(this, Q(text), Q(kApplicationTitle), MB_ICONINFORMATION);
}

bool TfrmTextChat::SendTo(const std::string& gbkName, const std::string& text, const std::string& extra) {
  unsigned long ip = 0;
  unsigned short port = 0;
  if (env_.tracker.QueryTrackerLiaisonAddr &&
      env_.tracker.QueryTrackerLiaisonAddr(gbkName.c_str(), &ip, &port, nullptr, nullptr) != 1) {
    // A failed look-up may have written part of an address, so both values are reset. The message
    // still goes to the core, with address 0 and port 0.
    ip = 0;
    port = 0;
  }
  return env_.core && env_.core->SendIMText(gbkName, text, extra, ip, port) != 0;
}

void TfrmTextChat::btnSendClick() {
  if (lsvReaderList->count() == 0) return Message("没有选择发送对象");
  const QString text = redtSend->TextWithPictureTokens();
  if (text.isEmpty()) return Message("发送内容不能为空，请重新输入。");
  // Counts the UTF-16 units of the typed text, picture tokens included, before prefix and escaping
  // make it longer.
  if (text.size() >= kMaxGroupText) {
    ShowMessageBox(this, Q("发送信息最大长度为") + QString::number(kMaxGroupText), Q(kApplicationTitle),
                   MB_ICONINFORMATION);
    return;
  }
  BindTracker();
  // Just the text is escaped. The font prefix has to stay readable as it is, because
  // OnPlatformEvent decodes the prefix first and unescapes what remains.
  const std::string message = EncodeFontPrefix(FChatFont) + EscapeHashes(ToGbk(text));
  const std::string extra = FontToString(FromQFont(redtSend->font(), sendColor_));
  if (chbSendToAll->isChecked()) {
    // Converted to GBK because it is compared with the raw bytes of the list items. The current
    // login name is preferred over the one stored when the chat was opened.
    const std::string own = ToGbk(env_.MyName ? QString::fromStdString(env_.MyName()) : FMyName);
    // One message per reader, to its own name and liaison address; only those the core
    // really sent count.
    std::vector<std::string> names;
    // The names are copied out first, since a reload clears the list and deletes its items.
    for (int i = 0; i < lsvReaderList->count(); ++i)
      names.push_back(lsvReaderList->item(i)->data(Qt::UserRole).toByteArray().toStdString());
    QPointer<TfrmTextChat> self(this);
    int sent = 0;
    for (const std::string& name : names) {
      if (name == own) continue;
      if (SendTo(name, message, extra)) ++sent;
    }
    if (!self) return;
    // Returning here leaves the typed text in the send box for another try. If at least one reader
    // was reached, the history gets a single line addressed to all.
    if (sent == 0) return Message("没有发送给任何人");
    AddChatText(QString(), Q(kAllReaders), FChatFont, text);
  } else {
    const QList<QListWidgetItem*> selected = lsvReaderList->selectedItems();
    if (selected.isEmpty()) return Message("请选择发送对象");
    // Name and bytes are copied before sending, as the item may be deleted by a reload in the
    // meantime.
    const QString recipient = selected.first()->text();
    const std::string gbk = selected.first()->data(Qt::UserRole).toByteArray().toStdString();
    QPointer<TfrmTextChat> self(this);
    SendTo(gbk, message, extra);
    // The window may be gone when the send returns, so its members are used only after this test.
    if (!self) return;
    AddChatText(QString(), recipient, FChatFont, text);
  }
  // Reached only past all the early returns above, so a refused message is not erased.
  redtSend->clear();
  redtSend->setFocus();
}

void TfrmTextChat::ChooseChatFont() {
  bool ok = false;
  const QFont font = QFontDialog::getFont(&ok, redtSend->font(), this, Q("聊天字体"));
  if (ok) redtSend->setFont(font);
}

void TfrmTextChat::OpenNavigation(int kind) {
  if (env_.OpenNavigation)
    env_.OpenNavigation(kind);
  else
    LogMissing("the content navigation window");
}

void TfrmTextChat::FlashApplication() {
  ++flashes_;
  // With a duration of 0 the alert lasts until the window is activated.
  QApplication::alert(this, 0);
}

// Places everything by hand from the current size, since there is no layout manager. Order
// matters: the face picture is moved first because its button and the reader list are placed from
// it, and the check box takes its position from the list and the send button.
void TfrmTextChat::ResizeFrame() {
  const int w = width(), h = height();
  for (int i = 0; i < 5; ++i) btnContent[i]->setGeometry(20 + 50 * i, 37, 46, 30);
  btnChatHis->setGeometry(8, h - 35, 64, 24);
  btnClose2->setGeometry(w - 270, h - 35, 64, 24);
  btnSend->setGeometry(w - 200, h - 35, 64, 24);
  imgFace->move(w - 130, 74);
  btnFaceChange->setGeometry(imgFace->x() + imgFace->width() + 2, 78, 22, 22);
  lblUserName->setGeometry(w - 126, 150, 120, 18);
  lblFriends->setGeometry(w - 126, 175, 120, 18);
  // At the initial height of 447 the list starts at 194 and is 209 high, so it ends at 403, above
  // the button row at 412. The lower bound of 40 keeps it usable in a very low window.
  lsvReaderList->setGeometry(imgFace->x() + 4, imgFace->y() + 120, 116, std::max(40, h - 238));
  chbSendToAll->setGeometry(lsvReaderList->x(), btnSend->y(), 116, 24);
  chatPanel->setGeometry(8, 78, w - 140, h - 120);
  splitter_->setGeometry(chatPanel->rect());
  // Equal minimum and maximum fix the row at 26 pixels, so dragging the splitter moves height
  // between the editors alone.
  toolRow_->setMinimumHeight(26);
  toolRow_->setMaximumHeight(26);
}

// Handles the window's shortcuts and returns true when the key was used up, which keeps it from
// the focused widget. The mask leaves the keypad flag out, so Ctrl with the keypad's Enter sends
// just like Ctrl with Return.
bool TfrmTextChat::PreviewKey(QKeyEvent* key) {
  const Qt::KeyboardModifiers mods =
      key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  const int k = key->key();
  if (k == Qt::Key_Escape && mods == Qt::NoModifier) {
    close();
    return true;
  }
  if ((k == Qt::Key_Return || k == Qt::Key_Enter) && mods == Qt::ControlModifier) {
    // Taken at the press: no line break reaches the send box.
    if (redtSend->hasFocus()) FSwallowEnter = true;
    btnSendClick();
    FSwallowEnter = false;
    return true;
  }
  if (mods != Qt::AltModifier) return false;
  if (k == Qt::Key_S) {
    btnSendClick();
    return true;
  }
  // Tests the unmasked modifiers, as the keypad flag is no longer in `mods`: Alt+3 closes the
  // window from the keypad but not from the top row.
  const bool keypad3 = k == kVirtualKeyNumpad3Digit && (key->modifiers() & Qt::KeypadModifier);
  if (k == Qt::Key_C || k == Qt::Key_F4 || keypad3) {
    close();
    return true;
  }
  return false;
}

bool TfrmTextChat::event(QEvent* e) {
  if (e->type() == kFacePickedEvent) {
    TfrmFace* face = env_.FacePicker ? env_.FacePicker() : nullptr;
    // An index of -1 means that nothing was picked; the event still counts as handled.
    if (face && face->FPickedIndex != -1) {
      redtSend->AddMarkupText(QStringLiteral("<I@%1>").arg(face->FPickedFile), 10, Qt::black);
      redtSend->ScrollToEnd();
    }
    return true;
  }
  // Returning to the chat closes an open face picker. The event then goes on to QWidget, which
  // needs it as well.
  if (e->type() == QEvent::WindowActivate) {
    if (TfrmFace* face = env_.FacePicker ? env_.FacePicker() : nullptr) face->hide();
  }
  return QWidget::event(e);
}

bool TfrmTextChat::eventFilter(QObject* watched, QEvent* e) {
  // Shortcuts come before the editors' own handling; otherwise Ctrl+Enter could also act on the
  // text.
  if (e->type() == QEvent::KeyPress && PreviewKey(static_cast<QKeyEvent*>(e))) return true;
  if (watched == redtSend && e->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() == Qt::Key_A && key->modifiers() == Qt::ControlModifier) {
      redtSend->selectAll();
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

void TfrmTextChat::keyPressEvent(QKeyEvent* e) {
  // Serves keys pressed while the window itself has the focus, and those a child passes up unused;
  // the latter were refused by PreviewKey already and are refused again.
  if (!PreviewKey(e)) QWidget::keyPressEvent(e);
}

void TfrmTextChat::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  redtSend->setFocus();
}

void TfrmTextChat::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ResizeFrame();
}

// ---- TChatMessageHandler

TChatMessageHandler::TChatMessageHandler(TTextChatEnvironment env, QWidget* owner)
    : env_(std::move(env)), owner_(owner) {}

// form_ is declared after env_ and therefore destroyed before it, so the window's reference to the
// environment stays valid to the end.
TChatMessageHandler::~TChatMessageHandler() = default;

TfrmTextChat* TChatMessageHandler::TextChat(bool create) {
  // The window gets a reference to the handler's own environment, so changes made through Env()
  // reach it even after it was made. If the owner is already gone, the QPointer yields null and
  // the window has no parent.
  if (!form_ && create) form_ = std::make_unique<TfrmTextChat>(env_, owner_.data());
  return form_.get();
}

void TChatMessageHandler::OnPlatformEvent(int eventCode, intptr_t data) {
  TAbsPlamFormHandler::OnPlatformEvent(eventCode, data);
  // The base class has seen the event by now, whatever its code; only text events with a record go
  // further.
  if (eventCode != kIMTextEvent || !data) return;
  const auto& record = *reinterpret_cast<const instant_msg_info*>(data);
  // The array's size bounds the read of the fixed-length sender field.
  const QString sender = ReadTextField(record.sender, sizeof record.sender);
  std::string text = ReadIMTextBytes(record);
  TGroupFont font;
  // Only a text that began with a prefix was escaped: a one-to-one window's text is shown as
  // it came, "#" and all.
  if (DecodeFontPrefix(text, &font)) text = UnescapeText(text);
  TfrmTextChat* form = TextChat(true);
  // Flashes for hidden windows too. AddChatText then decides whether the message is shown now or
  // held; the empty recipient marks it as received.
  form->FlashApplication();
  form->AddChatText(sender, QString(), font, FromGbk(text));
}
