/*
 * Runs the advert-editing side of a reader window. A click on the button switches the canvas
 * control between edit modes 0 and 1; entering mode 1 also opens the menu, whose actions activate
 * a tool or submit changed annexes. The control's mode is the state that counts, and the button's
 * checked look is set from it. The canvas reports page changes through the OnTitle hook, which
 * captures this object, so the hook has to be cleared before the object goes.
 */
#include "nuvel/reader/annex_commands.h"

#include <QApplication>
#include <QEvent>
#include <cstdlib>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/panel_canvas.h"
#include "platform/codepage.h"

namespace {
// Returns false from the filter, so the window still handles its own resize. Qt drops a destroyed
// filter object by itself, so resetting placer_ is enough to end the placing.
class TPlacer : public QObject {
 public:
  TPlacer(QWidget* window, QWidget* button) : window_(window), button_(button) {
    window->installEventFilter(this);
    Place();
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) Place();
    return false;
  }

 private:
  void Place() {
    if (!button_) return;
    button_->adjustSize();
    // In a window 600 high a button 24 high goes to y = 600 - 24 - 4 = 572. The size must be
    // adjusted first, as its height enters here.
    button_->move(4, window_->height() - button_->height() - 4);
    button_->raise();
  }
  QPointer<QWidget> window_;
  QPointer<QWidget> button_;
};
}  // namespace

TAnnexCommands::TAnnexCommands(QWidget* window, TPanelCanvas& canvas, QLabel* title,
                               std::function<void(const QString&)> balloon)
    : canvas_(canvas), balloon_(std::move(balloon)), title_(title) {
  button_ = new QToolButton(window);
  button_->setObjectName("btnEdit");
  button_->setToolTip(QStringLiteral("投放广告"));
  button_->setText(QStringLiteral("投放广告"));
  button_->setCheckable(true);
  QObject::connect(button_, &QToolButton::clicked, [this] { btnEditClick(); });
  menu_ = new QMenu(window);
  insertFlash_ = menu_->addAction(QStringLiteral("插入Flash"), [this] { InsertFlashClick(); });
  menu_->addAction(QStringLiteral("编辑Flash"));
  save_ = menu_->addAction(QStringLiteral("保存"), [this] { SaveClick(); });
  if (title_) title_->hide();
  placer_ = std::make_unique<TPlacer>(window, button_);
  canvas.OnTitle = [this](int32_t paper, int32_t part) {
    if (!title_ || !titleText) return;
    if (paper == -1) {
      title_->hide();
      title_->clear();
      return;
    }
    title_->setText(titleText(paper, part));
    title_->show();
    title_->raise();
  };
}

TAnnexCommands::~TAnnexCommands() {
  // The hook goes first: called later, it would reach a destroyed object. The menu and button are
  // children of the window, which may have deleted them already; their QPointers are then null and
  // delete does nothing.
  canvas_.OnTitle = nullptr;
  placer_.reset();
  delete menu_;
  delete button_;
}

void TAnnexCommands::btnEditClick() {
  TPaperCanvasControl& control = canvas_.Control();
  // Qt has already flipped the checkable button when clicked arrives, so both branches set the
  // checked state from the control's mode instead of relying on the flip.
  if (control.EditMode() == 1) {
    control.SetEditMode(0);
    button_->setChecked(false);
    if (balloon_) balloon_(QStringLiteral("晨星阅览报刊浏览模式"));
    return;
  }
  control.SetEditMode(1);
  button_->setChecked(true);
  if (balloon_) balloon_(QStringLiteral("晨星阅览广告编辑模式"));
  save_->setEnabled(control.GetAnnexManager().HasNewAnnexes());
  menu_->popup(button_->mapToGlobal(QPoint(0, -60)));
}

void TAnnexCommands::ShowEditButton(bool shown) {
  // With the variable set, a request to hide the button still shows it and leaves edit mode
  // untouched.
  shown = shown || std::getenv(kAdvertEditingVariable) != nullptr;
  button_->setVisible(shown);
  if (shown) return;
  // No button left to switch the editing off with.
  if (canvas_.Control().EditMode() == 1) canvas_.Control().SetEditMode(0);
  button_->setChecked(false);
  menu_->hide();
}

void TAnnexCommands::InsertFlashClick() { canvas_.Control().ActivateTool(3, 0); }

void TAnnexCommands::SaveClick() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  canvas_.Control().GetAnnexManager().SubmitChangedAnnexes();
  QApplication::restoreOverrideCursor();
}

// Both properties are GBK and are converted before joining: name "A", issue "B" and part 3 give "A
// B 第3版".
QString PaperTitleText(TCoreProxy& core, int paper, int part) {
  std::string name, issue;
  core.GetPaperProperty(paper, 3, &name);
  core.GetPaperProperty(paper, 4, &issue);
  return QString::fromStdString(plat::GbkToUtf8Lossy(name)) + " " +
         QString::fromStdString(plat::GbkToUtf8Lossy(issue)) + QString(" 第%1版").arg(part);
}
