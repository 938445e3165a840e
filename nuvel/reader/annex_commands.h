#pragma once
// The main window's annex commands: the advert-edit button with its menu ("插入Flash",
// "编辑Flash", "保存"), the save of changed annexes, and the paper title shown for a page.
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <functional>
#include <memory>

class TPanelCanvas;
class TCoreProxy;

// Set to any value, the advert-edit button shows while papers are read too (the advertisers'
// own use of the reader); otherwise it is one of the publishing buttons.
inline constexpr char kAdvertEditingVariable[] = "NUVEL_ADVERT_EDITING";

class TAnnexCommands {
 public:
  // `balloon` shows a tray balloon with the application's title; `title` is the window's label
  // for the paper title of the page on screen, placed by the window.
  TAnnexCommands(QWidget* window, TPanelCanvas& canvas, QLabel* title,
                 std::function<void(const QString&)> balloon);
  ~TAnnexCommands();
  TAnnexCommands(const TAnnexCommands&) = delete;
  TAnnexCommands& operator=(const TAnnexCommands&) = delete;

  QToolButton* btnEdit() { return button_; }
  // The paper title of the page on screen.
  QLabel* TitleLabel() { return title_; }
  QMenu* EditMenu() { return menu_; }
  QAction* InsertFlashItem() { return insertFlash_; }
  QAction* SaveItem() { return save_; }
  // The title label's text for a page; none: the label stays as it is.
  std::function<QString(int paper, int part)> titleText;

  void btnEditClick();
  // The button shows with the publishing buttons; hidden, it leaves no editing behind.
  void ShowEditButton(bool shown);
  void InsertFlashClick();
  // Submits the changed annexes with the hourglass cursor shown.
  void SaveClick();

 private:
  TPanelCanvas& canvas_;
  std::function<void(const QString&)> balloon_;
  QPointer<QToolButton> button_;
  QPointer<QMenu> menu_;
  QPointer<QLabel> title_;
  std::unique_ptr<QObject> placer_;  // keeps the button at the window's bottom left
  QAction* insertFlash_ = nullptr;
  QAction* save_ = nullptr;
};

// "%s %s 第%d版": the paper's name and issue (properties 3 and 4) and the part.
QString PaperTitleText(TCoreProxy& core, int paper, int part);
