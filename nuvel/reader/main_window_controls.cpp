/*
 * Builds the bar of buttons, the left panel and the page menu, and places them for a given client
 * size. The constructor makes the controls once; AddButton and AddItem also gather the tagged
 * ones, so that a caller can treat buttons and menu items alike. FormResize applies the rectangles
 * from MainWindowLayout and stores the room left for the two labels, which LayOutLabels then
 * shares out. The event filter on the bar repeats that last step when a label changes, so
 * FormResize has to run first to give the labels any room.
 */
#include "nuvel/reader/main_window_controls.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>
#include <algorithm>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// The advert-edit button keeps the bar's bottom left corner; the row starts after it.
constexpr int kRowStart = 84, kRowGap = 1, kButtonHeight = 24, kCornerButton = 28, kTitleGap = 8;
constexpr char kTag[] = "tag";

}  // namespace

// For a client of 800 by 600 and leftWidth 200, the bar is 800 by 30 at y 570, the left panel 200
// by 570 and the page 600 by 570 at x 200. A client lower than the bar gives the bar all its
// height, and a leftWidth outside 0 to the width is clamped, so no rectangle gets a negative size.
// The three corner positions are not clamped.
TMainLayout MainWindowLayout(QSize client, int leftWidth) {
  TMainLayout l;
  const int w = std::max(0, client.width()), h = std::max(0, client.height());
  const int bar = std::min(kButtonBarHeight, h);
  const int left = std::clamp(leftWidth, 0, w);
  l.bar = QRect(0, h - bar, w, bar);
  l.left = QRect(0, 0, left, h - bar);
  l.page = QRect(left, 0, w - left, h - bar);
  l.menuLeft = w - 95;
  l.minimizeLeft = w - 65;
  l.closeLeft = w - 35;
  return l;
}

TMainWindowControls::TMainWindowControls(QWidget* client) : QObject(client) {
  pnlLeft = new QWidget(client);
  pnlLeft->setObjectName("pnlLeft");
  auto* leftLayout = new QVBoxLayout(pnlLeft);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  pnlBottom = new QWidget(client);
  pnlBottom->setObjectName("pnlBottom");
  QPalette palette = pnlBottom->palette();
  palette.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  pnlBottom->setPalette(palette);
  pnlBottom->setAutoFillBackground(true);

  // The order of these calls is the order of the buttons in the bar.
  btnMainForm = AddButton("换报", "阅读其他报刊");
  btnPrevious = AddButton("上一版", "上一版", 13);
  btnNext = AddButton("下一版", "下一版", 14);
  btnZoomIn = AddButton("放大", "放大显示比例", 19);
  btnZoomOut = AddButton("缩小", "减小显示比例", 20);
  btnAutoFit = AddButton("适应", "自适应高度/宽度", 23);
  btnMoveUp = AddButton("上移", "向上移", 16);
  btnMoveDown = AddButton("下移", "向下移", 17);
  btnMoveLeft = AddButton("左移", "向左移", 11);
  btnMoveRight = AddButton("右移", "向右移", 12);
  btnNavigate = AddButton("导航", "版面导航");
  btnChat = AddButton("互动", "与同时浏览本报刊的读者互动");
  btnHistory = AddButton("往期", "查看历史报刊");
  btnSave = AddButton("保存", "保存");
  btnUpload = AddButton("上传", "上传");
  btnPublish = AddButton("发布", "发布");
  // Publishing's buttons show only while a publish is.
  for (TPNGButton* b : {btnSave, btnUpload, btnPublish}) b->hide();
  lblTitle = new QLabel(pnlBottom);
  lblTitle->setObjectName("lblTitle");
  lblTitle->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lblTitle->hide();
  lblUserName = new QLabel(pnlBottom);
  lblUserName->setObjectName("lblUserName");
  lblUserName->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // LayOutLabels, which the filter calls, uses both labels, so they are made before this.
  pnlBottom->installEventFilter(this);
  // These three have to stay the last AddButton calls, because the resize below takes the last
  // three entries off the row.
  btnMenu = AddButton("菜单", "");
  btnMinize = AddButton("—", "最小化");
  btnClose = AddButton("×", "关闭");
  // The corner buttons keep their places from the right edge.
  rowButtons_.resize(rowButtons_.size() - 3);
  // The corner places are 30 pixels apart, so AddButton's width of 38 would make the buttons
  // overlap; 28 leaves a gap of 2.
  for (TPNGButton* b : {btnMenu, btnMinize, btnClose}) b->resize(kCornerButton, kButtonHeight);

  pmMain = new QMenu(client);
  pmMain->setObjectName("pmMain");
  mniShowMainForm = AddItem("显示主窗体");
  mniBook = AddItem("订阅该报");
  pmMain->addSeparator();
  // These items carry the same tags as their buttons in the bar, so either one leads to the same
  // command.
  mniZoomIn = AddItem("放大", 19);
  mniZoomOut = AddItem("缩小", 20);
  mniAutoFit = AddItem("适应高度/适应宽度", 23);
  mniPageUp = AddItem("上一页", 13);
  mniPageDown = AddItem("下一页", 14);
  pmMain->addSeparator();
  N3 = AddItem("上一版");
  N4 = AddItem("下一版");
  N2 = AddItem("上一份报");
  N1 = AddItem("下一份报");
  N7 = AddItem("换报");
  N8 = AddItem("换版");
  pmMain->addSeparator();
  N9 = AddItem("系统设置");
  pmMain->addSeparator();
  mniMinize = AddItem("最小化");
  mniClose = AddItem("关闭");
  N10 = AddItem("退出");
}

// Zooming and fitting are left out, so EnableReadingButtons does not touch those buttons.
std::vector<TPNGButton*> TMainWindowControls::ReadingButtons() const {
  return {btnMoveUp, btnMoveDown, btnMoveLeft, btnMoveRight, btnPrevious,
          btnNext,   btnNavigate, btnHistory,  btnChat};
}

void TMainWindowControls::EnableReadingButtons(bool on) {
  for (TPNGButton* b : ReadingButtons()) b->setEnabled(on);
}

// The width is chosen from the converted text, since the UTF-8 bytes would count each Chinese
// character as three: "换报" has size 2 and gets 38 pixels, "上一版" has size 3 and gets 46. A tag of 0
// means no numbered command, and such a button stays out of commandControls_.
TPNGButton* TMainWindowControls::AddButton(const char* caption, const char* hint, int tag) {
  const QString text = Q(caption);
  // Two or three characters of the 12-pixel font with a margin.
  const int width = text.size() > 2 ? 46 : 38;
  TPNGButton* b = SkinDialogButton(pnlBottom, text, width, kButtonHeight);
  if (*hint) b->setToolTip(Q(hint));
  b->setFocusPolicy(Qt::NoFocus);
  if (tag) {
    b->setProperty(kTag, tag);
    commandControls_.push_back(b);
  }
  rowButtons_.push_back(b);
  return b;
}

QAction* TMainWindowControls::AddItem(const char* caption, int tag) {
  QAction* a = pmMain->addAction(Q(caption));
  if (tag) {
    a->setProperty(kTag, tag);
    commandControls_.push_back(a);
  }
  return a;
}

// A control without the property gives 0, the same value that AddButton and AddItem take as no
// command.
int TMainWindowControls::Tag(const QObject* control) { return control->property(kTag).toInt(); }

QRect TMainWindowControls::FormResize(QSize client, int leftWidth) {
  const TMainLayout l = MainWindowLayout(client, leftWidth);
  pnlLeft->setGeometry(l.left);
  pnlLeft->setVisible(l.left.width() > 0);
  pnlBottom->setGeometry(l.bar);
  const int top = (l.bar.height() - kButtonHeight) / 2;
  int x = kRowStart, rowEnd = kRowStart;
  // Hidden buttons are moved too, so their places are ready when they show. The first button, 38
  // wide, stands at 84 and the next one at 84 + 38 + 1 = 123.
  for (TPNGButton* b : rowButtons_) {
    b->move(x, top);
    x += b->width() + kRowGap;
    // Publishing's buttons, while hidden, leave the title their room.
    if (b->isVisibleTo(pnlBottom)) rowEnd = x;
  }
  // Only this method sets the labels' limits, so after showing or hiding a row button it has to
  // run again before the title moves.
  labelsLeft_ = rowEnd + kTitleGap;
  labelsRight_ = l.menuLeft - kTitleGap;
  LayOutLabels();
  btnMenu->move(l.menuLeft, top);
  btnMinize->move(l.minimizeLeft, top);
  btnClose->move(l.closeLeft, top);
  return l.page;
}

// The paper title keeps its whole text where it can; the welcome stands at the bar's right end
// when the room left after the title holds it.
void TMainWindowControls::LayOutLabels() {
  const int room = std::max(0, labelsRight_ - labelsLeft_);
  // isVisibleTo also holds before the window itself is on screen, where isVisible would count the
  // title as hidden.
  const int titleWant = lblTitle->isVisibleTo(pnlBottom) ? lblTitle->sizeHint().width() : 0;
  const int nameWant = lblUserName->text().isEmpty() ? 0 : lblUserName->sizeHint().width();
  // Whole or not at all: a cut name reads as another one.
  const int nameWidth = room - titleWant - kTitleGap >= nameWant ? nameWant : 0;
  const int nameLeft = labelsRight_ - nameWidth;
  const int height = pnlBottom->height();
  lblUserName->setGeometry(nameLeft, 0, nameWidth, height);
  lblTitle->setGeometry(labelsLeft_, 0,
                        std::max(0, (nameWidth ? nameLeft - kTitleGap : labelsRight_) - labelsLeft_), height);
}

bool TMainWindowControls::eventFilter(QObject* watched, QEvent* e) {
  // A label's new text or visibility asks its parent for a layout.
  if (watched == pnlBottom && e->type() == QEvent::LayoutRequest) LayOutLabels();
  // The event is passed on, not consumed, so the bar still handles it itself.
  return QObject::eventFilter(watched, e);
}
