/*
 * Builds the navigation window's controls once, in the constructor, and turns clicks into calls on
 * the hooks in the setup. Paper, magazine and subscription clicks meet in Kind, which stores the
 * kind in the shared module manager and fills one paper list, made on first use; showing the
 * window replays the stored kind. Site clicks go through SiteURL and Open, while the game click
 * hands over the login before it starts the program. Choosing a paper sets the opened-inside flag
 * before the dialog ends, because done() reads that flag to tell a choice from closing the first
 * screen.
 */
#include "nuvel/reader/navigate_form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/paper_list.h"
#include "nuvel/reader/reader_icons.h"
#include "nuvel/reader/settings.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// A picture of the installation (a GBK path, as the program folder is); a missing one leaves
// the place empty and says so.
QPixmap Picture(const std::string& file, const std::function<void(const std::string&)>& log) {
  // A failed load leaves the pixmap null, which a label shows as nothing, so callers need no check
  // of their own.
  QPixmap p;
  if (!p.load(QString::fromStdString(plat::OsPath(file))) && log) log("picture missing: " + file);
  return p;
}

}  // namespace

// A text without "://" counts as a bare host and gets the http prefix, and an empty one stays
// empty. Otherwise the scheme is lower-cased only for the comparison: "HTTPS" passes and the
// address comes back in its own spelling, while "ftp" yields an empty string, which Open treats as
// a refusal.
std::string SiteURL(const std::string& address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string::npos) return address.empty() ? "" : "http://" + address;
  std::string name = address.substr(0, scheme);
  // tolower is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "http" || name == "https" ? address : "";
}

TfrmNavigate::TfrmNavigate(TNavigateSetup setup, QWidget* parent)
    : QDialog(parent), setup_(std::move(setup)) {
  SetUpSkinnedWindow(this, Q("内容导航"), 770, 532);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  setPalette(pal);
  setAutoFillBackground(true);
  TCaptionStripFrame::Style style;
  style.corner = 10;
  style.stripHeight = 28;
  frame_ = new TCaptionStripFrame(this, Q(setup_.productTitle), TDragRuleKind::Navigation, style);
  // The close button and the title belong to the caption frame; these members are only second
  // names for them.
  btnClose = frame_->btnClose;
  lbl1 = frame_->lblTitle;
  Image2 = new QLabel(this);
  Image2->setGeometry(4, 4, 21, 21);
  Image2->setPixmap(ReaderIcon(true).pixmap(21, 21));
  // QRect::right() is the last column inside the rectangle, here 4 + 21 - 1 = 24, so the title
  // starts at 29.
  lbl1->move(Image2->geometry().right() + 5, lbl1->y());
  imgNavAll = new QLabel(this);
  imgNavAll->setGeometry(2, 28, 766, 495);
  imgNavAll->setScaledContents(true);
  imgNavAll->setPixmap(Picture(setup_.programDir + "Nav.png", setup_.log));
  // The picture covers nearly the whole client area, so it goes to the bottom of the stacking
  // order, under its sibling controls.
  imgNavAll->lower();
  // Its top row is the strip's last.
  frame_->Watch(imgNavAll);
  btnMin = SkinDialogButton(this, Q("_"), 24, 18);
  // Against the close button: the rule counts the two as one block from its left.
  btnMin->move(btnClose->x() - 24, 5);
  connect(btnMin, &QAbstractButton::clicked, this, [this] { showMinimized(); });
  // The strip's rule: 28 rows drag, the icon opens the window's menu, the two buttons (from the
  // left of the minimise button, as wide as both, as high as it) are theirs.
  TDragRule rule = frame_->Rule();
  const auto box = [](const QWidget* w) { return TSkinBox{w->x(), w->y(), w->width(), w->height()}; };
  rule.icon = box(Image2);
  rule.minButton = box(btnMin);
  frame_->SetRule(rule);
  frame_->Watch(Image2);
  frame_->Watch(btnMin);
  // The kind buttons are windowless and drawn by their parent after its own paint: on the
  // picture they are drawn over it, where beside it the picture would cover them.
  auto button = [this](const char* caption, int x) {
    TPNGButton* b = SkinDialogButton(imgNavAll, Q(caption), 80, 30);
    // Positions are given in window coordinates and turned into the picture's: (16, 40) less the
    // picture's (2, 28) gives (14, 12).
    b->move(QPoint(x, 40) - imgNavAll->pos());
    return b;
  };
  btnPaper = button("报纸", 16);
  btnMagazine = button("期刊", 104);
  btnBook = button("我的订阅", 192);
  btnVideo = button("视频", 280);
  btnGame = button("游戏", 368);
  btnHome = button("首页", 456);
  btnHelp = button("帮助", 544);
  btnContentMgr = SkinDialogButton(this, Q("内容管理"), 80, 30);
  btnContentMgr->hide();
  btn2 = SkinDialogButton(this, Q("聊天窗体"), 80, 30);
  btn2->hide();
  btn3 = SkinDialogButton(this, Q("好友列表"), 80, 30);
  btn3->hide();
  connect(btnPaper, &QAbstractButton::clicked, this, [this] { btnPaperClick(); });
  connect(btnMagazine, &QAbstractButton::clicked, this, [this] { btnMagazineClick(); });
  connect(btnBook, &QAbstractButton::clicked, this, [this] { btnBookClick(); });
  connect(btnVideo, &QAbstractButton::clicked, this, [this] { btnVideoClick(); });
  connect(btnGame, &QAbstractButton::clicked, this, [this] { btnGameClick(); });
  connect(btnHome, &QAbstractButton::clicked, this, [this] { btnHomeClick(); });
  connect(btnHelp, &QAbstractButton::clicked, this, [this] { btnHelpClick(); });
  connect(btn2, &QAbstractButton::clicked, this, [this] {
    if (setup_.openChat) setup_.openChat();
  });
  connect(btn3, &QAbstractButton::clicked, this, [this] {
    if (setup_.showFriendList) setup_.showFriendList();
  });
  imgLogo = new QLabel(this);
  imgLogo->setGeometry(636, 34, 120, 40);
  imgLogo->setScaledContents(true);
  imgLogo->setCursor(Qt::PointingHandCursor);
  // A QLabel has no click signal, so eventFilter picks up the mouse release on this label and on
  // the operator's site label.
  imgLogo->installEventFilter(this);
  // The logo stands for a partner's site, so it shows only when the edition has an address that
  // differs, character for character, from the operator's.
  if (!setup_.siteAddress.empty() && setup_.siteAddress != kOperatorSite) {
    imgLogo->setPixmap(Picture(setup_.programDir + "Logo.png", setup_.log));
    imgLogo->setToolTip(Q("访问合作媒体网站%1").arg(Q(setup_.siteAddress)));
    imgLogo->show();
  } else {
    imgLogo->hide();
    imgLogo->setToolTip({});
  }
  img3 = new QLabel(Q(kOperatorSite), this);
  img3->setGeometry(600, 500, 160, 18);
  img3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  img3->setCursor(Qt::PointingHandCursor);
  img3->setToolTip(Q("访问澜岳官方网站") + Q(kOperatorSite));
  img3->installEventFilter(this);
  pnlContent = new QWidget(this);
  pnlContent->setGeometry(35, 84, 700, 400);
  pnlContent->hide();
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

int TfrmNavigate::HitTest(QPoint client) const { return frame_->HitTest(client); }

void TfrmNavigate::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Reopens the list that was used last, by the same path as a click. For other kinds the content
  // panel stays as it is.
  switch (ModualManager().GetContentKind()) {
    case 1:
      btnPaperClick();
      break;
    case 2:
      btnMagazineClick();
      break;
    case 3:
      btnBookClick();
      break;
    default:
      break;
  }
}

void TfrmNavigate::ShowPaperList() {
  pnlContent->show();
  // The list is created once and kept, owned by the panel, so later calls only show the panel
  // again. The setup's source is dereferenced below and must be set before the first call.
  if (paperList_) return;
  paperList_ = new TfrmePaperLst(*setup_.source, setup_.programDir + "Subscribes.dat", pnlContent);
  paperList_->setGeometry(pnlContent->rect());
  paperList_->Logic().english = setup_.english;
  paperList_->Logic().LoggedIn = setup_.loggedIn;
  paperList_->Logic().CurrentPaper = setup_.currentPaper;
  paperList_->Waiting = setup_.waiting;
  // The order matters: the flag is set first so that done() does not ask the reader to close, and
  // the dialog has ended before the main window is told to open the paper.
  paperList_->OnOpenPaper = [this](int id) {
    SetOpenedInside(true);
    ModualManager().SetMode(ModualManager().GetContentKind());
    done(QDialog::Accepted);
    if (setup_.openPaper) setup_.openPaper(id);
  };
  paperList_->show();
}

// ShowPaperList must come before ShowList, since it is what makes paperList_ non-null. The kind
// stored here is the one showEvent reads the next time the window appears.
void TfrmNavigate::Kind(int kind) {
  ModualManager().SetContentKind(static_cast<uint8_t>(kind));
  ShowPaperList();
  paperList_->ShowList(kind);
}

void TfrmNavigate::btnPaperClick() { Kind(1); }
void TfrmNavigate::btnMagazineClick() { Kind(2); }
void TfrmNavigate::btnBookClick() { Kind(3); }

void TfrmNavigate::Open(const std::string& address) {
  const std::string url = SiteURL(address);
  // An edition without a site address ends here too when its home button is pressed: a log line
  // and nothing opened.
  if (url.empty()) {
    Log("site address not opened: " + address);
    return;
  }
  if (setup_.shellOpen)
    setup_.shellOpen(url);
  else
    plat::ShellExecute("open", url, "", "", plat::SW_SHOWNORMAL);
}

void TfrmNavigate::btnHomeClick() { Open(setup_.siteAddress); }
void TfrmNavigate::img3Click() { Open(kOperatorSite); }
void TfrmNavigate::btnVideoClick() { Open(kOperatorVideoSite); }
// Appended rather than added: g++ 12 warns falsely (-Warray-bounds) on operator+ of a temporary here.
void TfrmNavigate::btnHelpClick() { Open(std::string(kOperatorSite).append("/help/help.html")); }

// The login is passed to the shared library before the game is started, so that it is there for
// the game to read. A library that does not load, or lacks the entry, is only logged and the game
// starts all the same.
void TfrmNavigate::btnGameClick() {
  const std::string ini = setup_.programDir + kSettingsFileName;
  // Reads one encrypted value from the settings file. A missing decrypt hook or a failed
  // decryption both end as empty text.
  auto decrypted = [this, &ini](const char* key) {
    const std::string hex = ReadSettingsString(ini, "CFGSYSTEM", key, "");
    std::string text;
    // A text that does not decrypt hands over nothing rather than a stale buffer.
    if (!setup_.decrypt || !setup_.decrypt(hex, &text)) text.clear();
    return DecryptedText(text);
  };
  const std::string user = decrypted("E164NAME"), password = decrypted("PASSWORD");
  // The handle stays in the member, so later clicks reuse the loaded library; after a failed load
  // it is still null and the next click tries again.
  if (!gameLibrary_) gameLibrary_ = plat::LoadLibrary(setup_.programDir + "Game\\SharedMem.dll");
  if (gameLibrary_) {
    using SetData = void (*)(const char* name, const char* data, int length);
    // The entry takes a length beside each text: size() counts bytes and leaves out the closing
    // zero.
    if (auto set = reinterpret_cast<SetData>(
            plat::GetProcAddress(static_cast<plat::HMODULE>(gameLibrary_), "SetData"))) {
      set(kGameShareName, user.c_str(), static_cast<int>(user.size()));
      set(kGameSharePassword, password.c_str(), static_cast<int>(password.size()));
    } else {
      Log("game library without SetData");
    }
  } else {
    Log("game library not loaded: " + plat::GetModuleLoadError());
  }
  const std::string game = setup_.programDir + "Game/Game";
  if (setup_.shellOpen)
    setup_.shellOpen(game);
  else
    plat::ShellExecute("open", game, "", "", plat::SW_SHOWNORMAL);
}

bool TfrmNavigate::eventFilter(QObject* watched, QEvent* e) {
  // Returning true ends the event here; releases on other watched objects go on to QDialog.
  if (e->type() == QEvent::MouseButtonRelease) {
    if (watched == imgLogo) {
      btnHomeClick();
      return true;
    }
    if (watched == img3) {
      img3Click();
      return true;
    }
  }
  return QDialog::eventFilter(watched, e);
}

// QDialog's accept and reject, and so the Escape key, also arrive here, as does closeEvent.
void TfrmNavigate::done(int r) {
  // The first screen closed without a paper chosen: the reader's close query decides.
  if (!openedInside_ && !closeQueried_) {
    // Set before the calls below, so that if closing the reader closes this window again, the
    // second pass only ends the dialog and does not ask twice. It is not reset, so one window asks
    // at most once.
    closeQueried_ = true;
    QDialog::done(r);
    if (setup_.closeReader) setup_.closeReader();
    return;
  }
  QDialog::done(r);
}

// Does not pass the event to QDialog but ends through done(), so the close button and the other
// ways out share one decision.
void TfrmNavigate::closeEvent(QCloseEvent* e) {
  e->accept();
  done(QDialog::Rejected);
}
