/*
 * Builds a fixed-size information window with a painted banner, fixed texts and a clickable
 * address line. The labels are children of the dialog, so Qt frees them with it. The dialog
 * filters the events of the address label and hands a mouse release there to the shell, with the
 * address given at construction. The OK button calls close, which leads to closeEvent and only
 * hides the window.
 */
#include "nuvel/reader/about_form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "platform/process.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

QPixmap Banner() {
  QPixmap banner(374, 64);
  QPainter p(&banner);
  QLinearGradient g(0, 0, 374, 0);
  g.setColorAt(0, QColor(0x1E, 0x5A, 0x9C));
  g.setColorAt(1, QColor(0x8C, 0xC0, 0xEC));
  p.fillRect(banner.rect(), g);
  QFont font(Q("黑体"));
  font.setPixelSize(26);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(banner.rect().adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
             Q("晨星阅览 Nuvel Reader"));
  return banner;
}

}  // namespace

TFrmAbout::TFrmAbout(QWidget* owner, std::string siteAddress)
    : QDialog(owner), siteAddress_(std::move(siteAddress)) {
  SetUpSkinnedWindow(this, Q("关于晨星阅览"), 380, 230);
  // Read after the window set-up, so the bold and underlined copies below start from whatever font
  // that left on the dialog.
  const QFont font = this->font();
  frame = new TCaptionStripFrame(this, Q("关于"), TDragRuleKind::CloseButton);
  imgAbout = new QLabel(this);
  imgAbout->setGeometry(3, 26, 374, 64);
  imgAbout->setPixmap(Banner());
  lbl1 = new QLabel(Q("晨星阅览 Nuvel Reader 3 Beta"), this);
  QFont bold = font;
  bold.setPixelSize(14);
  bold.setBold(true);
  lbl1->setFont(bold);
  lbl1->setGeometry(20, 100, 340, 20);
  auto* notice1 = new QLabel(Q("版权所有 (C) 晨星阅览开发组。保留所有权利。"), this);
  notice1->setGeometry(20, 126, 340, 16);
  auto* notice2 = new QLabel(Q("本软件受著作权法保护，未经许可不得复制或传播。"), this);
  notice2->setGeometry(20, 146, 340, 16);
  lbl3 = new QLabel(Q("欢迎访问晨星阅览网站：") + QString::fromStdString(siteAddress_), this);
  lbl3->setGeometry(20, 168, 340, 16);
  QPalette blue = lbl3->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  lbl3->setPalette(blue);
  QFont underlined = font;
  underlined.setUnderline(true);
  lbl3->setFont(underlined);
  lbl3->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal; without this filter the address line would look like a link
  // and do nothing.
  lbl3->installEventFilter(this);
  btnOK = SkinDialogButton(this, Q("确定"), 64, 27);
  btnOK->move(296, 192);
  connect(btnOK, &QAbstractButton::clicked, this, &QWidget::close);
  // Centre minus half size gives the top left corner: a 380 x 230 window on a 1920 x 1040 area at
  // the origin goes to 959 - 189 = 770, 519 - 114 = 405. With no screen the position is left
  // alone.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TFrmAbout::closeEvent(QCloseEvent* e) {
  // Hidden, not freed: the main window keeps every instance until it ends.
  e->accept();
  hide();
}

bool TFrmAbout::eventFilter(QObject* watched, QEvent* e) {
  if (watched == lbl3 && e->type() == QEvent::MouseButtonRelease) {
    plat::ShellExecute("open", siteAddress_, "", "", plat::SW_SHOWNORMAL);
    // True ends the event here, so the label itself doesn't get the release.
    return true;
  }
  return QDialog::eventFilter(watched, e);
}
