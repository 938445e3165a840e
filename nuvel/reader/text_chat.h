#pragma once
// The readers' group chat: the readers of one page of a paper, as the tracker knows them, talk
// to one of them or to all. Every incoming instant message is shown here too.
#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/group_chat_text.h"
#include "nuvel/widgets/ice_rich_edit.h"
#include "platform/message.h"

class TfrmFace;
class QAbstractButton;
class TResizableFrame;
class QSplitter;

// The tracker library's two look-ups the group chat uses.
struct TTrackerFunctions {
  int (*QueryTrackerInfo)(int key, int key2, int mode, int kind, int ignored, char* out, int* size) = nullptr;
  int (*QueryTrackerLiaisonAddr)(const char* name, unsigned long* ip, unsigned short* port,
                                 unsigned long* ip2, unsigned short* port2) = nullptr;
};

struct TTextChatEnvironment {
  TCoreProxy* core = nullptr;
  std::function<std::string()> MyName;  // the logged-in user (UTF-8)
  // Null entries are bound from "Beaconry.dll" of the program folder at the first use.
  TTrackerFunctions tracker;
  std::function<void(int kind)> OpenNavigation;
  std::function<TfrmFace*()> FacePicker;
  QString graphicsFolder, emotionsFolder;  // empty: the program folder's
};

// The reader list's answer buffer: room for a full page of readers' names.
inline constexpr int kReaderListBytes = 64 * 1024;
inline constexpr int kReaderReloadMs = 60000;
// Longest text sent, in characters.
inline constexpr int kMaxGroupText = 512;
// Messages kept while the window is hidden, shown again when it opens.
inline constexpr size_t kMaxHiddenMessages = 200;

class TfrmTextChat : public QWidget {
 public:
  explicit TfrmTextChat(TTextChatEnvironment& env, QWidget* owner = nullptr);
  ~TfrmTextChat() override;

  void StartGroupChat(const QString& paperName);
  void LoadReaders(int paperId, int partId);
  // A message of the history; an empty `from` is an own message to `to`.
  void AddChatText(const QString& from, const QString& to, const TGroupFont& font, const QString& text);
  void ChooseChatFont();
  void OpenNavigation(int kind);
  void FlashApplication();
  void ResizeFrame();
  void btnSendClick();
  // What the reload timer does.
  void Timer1Timer();

  int Tag = 0;
  const QString& MyName() const { return FMyName; }
  const QString& PaperName() const { return FPaperName; }
  int PaperID() const { return FPaperID; }
  int PartID() const { return FPartID; }
  const TGroupFont& ChatFont() const { return FChatFont; }
  int Flashes() const { return flashes_; }
  // Readers' names in list order, and the selected one (empty for none).
  QStringList Readers() const;
  QString SelectedReader() const;

  TICERichEdit* redtAll;
  TICERichEdit* redtSend;
  QListWidget* lsvReaderList;
  QCheckBox* chbSendToAll;
  QLabel* lblCaption;
  QLabel* lblUserName;
  QLabel* lblFriends;
  QPushButton* btnSend;
  QPushButton* btnClose2;
  QAbstractButton* btnClose;  // the frame's title buttons
  QAbstractButton* btnMin;
  QAbstractButton* btnMax;
  QPushButton* btnFont;
  QPushButton* btnFace;
  QPushButton* btnChatHis;
  QPushButton* btnContent[5];  // home, paper, magazine, video, game
  QLabel* imgFace;
  QPushButton* btnFaceChange;
  QWidget* chatPanel;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct THeldMessage {
    QString from;
    TGroupFont font;
    QString text;
    QString time;
  };
  bool PreviewKey(QKeyEvent* key);
  void AddHistory(const QString& from, const QString& to, const TGroupFont& font, const QString& text,
                  const QString& time);
  void BindTracker();
  // One message to one reader: true when the core sent it.
  bool SendTo(const std::string& gbkName, const std::string& text, const std::string& extra);
  void Message(const char* text);
  static plat::LRESULT TimerProc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);

  TTextChatEnvironment& env_;
  QString FMyName, FPaperName;
  int FPaperID = 0, FPartID = 0;
  TGroupFont FChatFont;
  QFont FHistoryFont;
  QColor sendColor_ = Qt::black;
  bool FSwallowEnter = false;
  bool readersLoaded_ = false;  // LoadReaders was called once
  bool loadingReaders_ = false;
  bool trackerBound_ = false;
  plat::HMODULE trackerModule_{};
  std::deque<THeldMessage> held_;
  plat::HWND timerWindow_;
  QSplitter* splitter_;
  QWidget* toolRow_;
  TResizableFrame* frame_;
  int flashes_ = 0;
};

// Takes every incoming text message (event 310) into the group chat window, which it makes
// hidden at the first one.
class TChatMessageHandler : public TAbsPlamFormHandler {
 public:
  explicit TChatMessageHandler(TTextChatEnvironment env, QWidget* owner = nullptr);
  ~TChatMessageHandler() override;
  void OnPlatformEvent(int eventCode, intptr_t data) override;
  // The window; made (hidden) when there is none and `create`.
  TfrmTextChat* TextChat(bool create = true);
  TTextChatEnvironment& Env() { return env_; }

 private:
  TTextChatEnvironment env_;
  QPointer<QWidget> owner_;
  std::unique_ptr<TfrmTextChat> form_;
};

// A group font as a Qt font and colour; the colour value's low bytes are red, green and blue,
// a high byte of 0x80 or 0xFF names a system colour by its low byte.
QFont GroupQFont(const TGroupFont& font);
QColor GroupColor(int32_t color);
