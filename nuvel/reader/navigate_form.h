#pragma once
// The content navigation window "内容导航": the reader's first screen and the place to
// change papers. It hosts the paper list, opens the web sites of the edition and of the
// operator, and starts the outside game program with the user's login.
#include <QDialog>
#include <functional>
#include <string>

#include "nuvel/keydeal/KeyDealU.h"

class QLabel;
class QWidget;
class TCaptionStripFrame;
class TPNGButton;
class TPaperSource;
class TfrmePaperLst;

// The operator's own site; the help page lies under it.
inline constexpr char kOperatorSite[] = "www.nuvel.example";
inline constexpr char kOperatorVideoSite[] = "m.nuvel.example/video";

struct TNavigateSetup {
  TPaperSource* source = nullptr;
  std::string programDir;   // with its separator
  std::string siteAddress;  // the edition's
  std::string productTitle;
  bool english = false;
  const KeyDealU::THotKeyTable* hotKeys = nullptr;
  std::function<bool()> loggedIn;
  std::function<int()> currentPaper;
  std::function<bool()> waiting;               // a page the user asked for is awaited
  std::function<void(int paperId)> openPaper;  // the main window opens it
  std::function<void()> closeReader;           // the first screen was closed
  std::function<void(const std::string&)> log;
  // The core's decrypted result, zero padded as the core gives it.
  std::function<bool(const std::string& hex, std::string* text)> decrypt;
  // "open" on a document, address or program; the platform's ShellExecute when unset.
  std::function<void(const std::string& file)> shellOpen;
  std::function<void()> openChat, showFriendList;  // the hidden buttons
};

// The address a site text opens: a bare host gets "http://"; an address of another scheme
// opens nothing (empty).
std::string SiteURL(const std::string& address);

class TfrmNavigate : public QDialog {
 public:
  explicit TfrmNavigate(TNavigateSetup setup, QWidget* parent = nullptr);

  void SetOpenedInside(bool on) { openedInside_ = on; }
  bool OpenedInside() const { return openedInside_; }
  void ShowPaperList();
  void btnPaperClick();
  void btnMagazineClick();
  void btnBookClick();
  void btnHomeClick();
  void btnVideoClick();
  void btnHelpClick();
  void btnGameClick();
  void img3Click();
  TfrmePaperLst* PaperList() { return paperList_; }
  // What a press at this client point does: drag (caption), the window's menu, or the control's.
  int HitTest(QPoint client) const;

  QLabel* lbl1;
  QLabel* Image2;  // the window icon in the strip: the window's menu
  QLabel* imgNavAll;
  QLabel* imgLogo;
  QLabel* img3;
  TPNGButton *btnHome, *btnVideo, *btnBook, *btnPaper, *btnMagazine, *btnGame, *btnHelp;
  TPNGButton *btnMin, *btnClose, *btnContentMgr, *btn2, *btn3;
  QWidget* pnlContent;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void done(int r) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Kind(int kind);
  void Open(const std::string& address);
  void Log(const std::string& text) {
    if (setup_.log) setup_.log(text);
  }

  TNavigateSetup setup_;
  TCaptionStripFrame* frame_;
  TfrmePaperLst* paperList_ = nullptr;
  bool openedInside_ = false;
  bool closeQueried_ = false;
  void* gameLibrary_ = nullptr;
};

// Names of the shared block the game reads the login from.
inline constexpr char kGameShareName[] = "tvgamename_E55C47AE_BC30_4461_B468_2437CE88501D";
inline constexpr char kGameSharePassword[] = "tvgamePwd_E55C47AE_BC30_4461_B468_2437CE88501D";
