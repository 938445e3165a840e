#pragma once
// The main window's own controls around the page: the left panel that content publishing
// fills, the button bar at the bottom and the page area's menu. The commands behind them are
// wired by the main window's commands; the layout arithmetic is here.
#include <QObject>
#include <QRect>
#include <QSize>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QWidget;
class TPNGButton;

// Where the window's parts go for a client area of `client` and a left panel `leftWidth` wide.
struct TMainLayout {
  QRect left, page, bar;
  int menuLeft = 0, minimizeLeft = 0, closeLeft = 0;  // in the bar
};
inline constexpr int kButtonBarHeight = 30;
inline constexpr int kLeftPanelHidden = 7;
TMainLayout MainWindowLayout(QSize client, int leftWidth);

class TMainWindowControls : public QObject {
 public:
  // `client` is the window's client widget; the page panel is placed by the caller.
  explicit TMainWindowControls(QWidget* client);

  QWidget* pnlLeft;
  QWidget* pnlBottom;
  // The paper title of the page on screen, in the bar after its row of buttons: never over the
  // page, and dark on the bar whatever the page's margins are.
  QLabel* lblTitle;
  // The logged-in user's welcome, at the bar's right end before the menu button.
  QLabel* lblUserName;
  // A command button or menu item carries its command number as the "tag" property.
  TPNGButton *btnMinize, *btnClose, *btnMenu, *btnMainForm, *btnZoomIn, *btnZoomOut, *btnAutoFit,
      *btnPrevious, *btnNext, *btnMoveUp, *btnMoveDown, *btnMoveLeft, *btnMoveRight, *btnNavigate, *btnChat,
      *btnHistory, *btnSave, *btnPublish, *btnUpload;
  // The page area's menu.
  QMenu* pmMain;
  QAction *mniMinize, *mniClose, *mniShowMainForm, *mniZoomIn, *mniZoomOut, *mniAutoFit, *mniPageUp,
      *mniPageDown, *mniBook, *N9;
  // Next and previous paper, previous and next part, the navigation window, a part of the
  // paper (nothing) and the end of the reader.
  QAction *N1, *N2, *N3, *N4, *N7, *N8, *N10;

  // The buttons that act on a paper's page: moving, turning, the page index, past issues and
  // the readers' chat.
  void EnableReadingButtons(bool on);
  std::vector<TPNGButton*> ReadingButtons() const;

  // The buttons and items that run a numbered command.
  const std::vector<QObject*>& CommandControls() const { return commandControls_; }
  static int Tag(const QObject* control);

  // Places the panels and the bar's buttons; the page panel's rectangle is returned.
  QRect FormResize(QSize client, int leftWidth);
  // The title and the welcome between the row of buttons and the corner ones.
  void LayOutLabels();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  TPNGButton* AddButton(const char* caption, const char* hint, int tag = 0);
  QAction* AddItem(const char* caption, int tag = 0);

  std::vector<QObject*> commandControls_;
  std::vector<TPNGButton*> rowButtons_;  // left to right from the bar's start
  int labelsLeft_ = 0, labelsRight_ = 0;
};
