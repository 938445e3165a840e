#pragma once
// The one-to-one chat window: the history above, the send box below, header lines in olive
// (own) or blue (the partner's), messages indented in their sender's font.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "nuvel/widgets/ice_rich_edit.h"

class TChatCtrl;
class QAbstractButton;
class TResizableFrame;
class QSplitter;

// Lines the history keeps: the newest messages within a character budget.
inline constexpr int kChatHistoryLines = 5000;
inline constexpr int kChatHistoryChars = 4 << 20;

class TFrmChat : public QWidget {
 public:
  explicit TFrmChat(TChatCtrl& ctrl);
  ~TFrmChat() override;

  // Shows the window (without taking the focus when a message opened it) and registers it.
  void StartChat(const QString& peerName, bool activate = true);
  void AddChatText(const QString& name, const QString& time, const QString& text, const QFont& font,
                   const QColor& color);
  // Shows and sends one own message; false (and a failure line) when the core sent nothing.
  bool SendChatText(const QString& name, const QString& time, const QString& text);
  void EndChat();
  void ChooseChatFont();
  void OpenNavigation(int kind);
  void FlashCaption();
  void ResizeFrame();
  void btnSendClick();
  void btnMaxClick();

  const QString& PeerName() const { return FPeerName; }
  const QString& MyName() const { return FMyName; }
  // The chat font (the font dialog's) and its colour.
  const QFont& ChatFont() const { return chatFont_; }
  const QColor& ChatColor() const { return chatColor_; }
  void SetChatFont(const QFont& font, const QColor& color);
  // Times the window asked for attention (flashing).
  int Flashes() const { return flashes_; }

  TICERichEdit* redtAll;
  TICERichEdit* redtSend;
  QLabel* lblCaption;
  QLabel* lblUserName;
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
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // One line of the history at the left indent, in that format.
  void AddHistoryLine(const QString& text, const QTextCharFormat& format, int indent);
  QString NowText() const;

  TChatCtrl& ctrl_;
  QString FPeerName, FMyName;
  QFont FDefaultFont;
  QFont chatFont_;
  QColor chatColor_ = Qt::black;
  QSplitter* splitter_;
  QWidget* toolRow_;
  TResizableFrame* frame_;
  int flashes_ = 0;
  bool registered_ = false;
};
