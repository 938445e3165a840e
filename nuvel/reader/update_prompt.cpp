/*
 * Builds the prompt as a skinned dialog whose answer is the QDialog result: accepted from btnOK,
 * rejected from btnCancel and the caption's close button. Label1 doubles as a link to
 * siteAddress_; clicking it opens the address and leaves the dialog open.
 */
#include "nuvel/reader/update_prompt.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "platform/process.h"

namespace {
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// The palette and font are copied, altered and set back, because QLabel hands them out read-only.
void SetLinkLook(QLabel* label, bool hover) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, hover ? Qt::blue : Qt::black);
  label->setPalette(palette);
  QFont font = label->font();
  font.setUnderline(hover);
  label->setFont(font);
}
}  // namespace

TFrmIndVer::TFrmIndVer(std::string siteAddress, QWidget* owner)
    : QDialog(owner), siteAddress_(std::move(siteAddress)) {
  SetUpSkinnedWindow(this, Q("版本升级"), 318, 154);
  setWindowFlag(Qt::Window, true);  // its own task-bar button
  frame = new TCaptionStripFrame(this, Q("版本升级"), TDragRuleKind::CloseButton);
  // Drops whatever the frame connected from its close button to this dialog, so that a click runs
  // only reject() here.
  QObject::disconnect(frame->btnClose, nullptr, this, nullptr);
  connect(frame->btnClose, &QAbstractButton::clicked, this, &QDialog::reject);
  lblTitle = new QLabel(Q("晨星阅览Nuvel Reader\n发现有新版本，是否升级?"), this);
  lblTitle->setGeometry(20, 32, 280, 36);
  Label1 = new QLabel(
      Q("单击“升级”按钮开始升级，\n也可以到") + QString::fromStdString(siteAddress_) + Q("直接下载。"), this);
  Label1->setGeometry(20, 72, 280, 36);
  Label1->setCursor(Qt::PointingHandCursor);
  // QLabel has no hover or click signal, so its events are watched in eventFilter.
  Label1->installEventFilter(this);
  btnOK = SkinDialogButton(this, Q("升级"), 64, 24);
  btnOK->move(150, 116);
  btnCancel = SkinDialogButton(this, Q("以后再说"), 64, 24);
  btnCancel->move(226, 116);
  connect(btnOK, &QAbstractButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

bool TFrmIndVer::eventFilter(QObject* watched, QEvent* e) {
  if (watched == Label1) {
    if (e->type() == QEvent::Enter) SetLinkLook(Label1, true);
    if (e->type() == QEvent::Leave) SetLinkLook(Label1, false);
    if (e->type() == QEvent::MouseButtonRelease) {
      plat::ShellExecute("open", siteAddress_, "", "", plat::SW_SHOWNORMAL);
      // Consumes the release; Enter and Leave still go on to the label.
      return true;
    }
  }
  return QDialog::eventFilter(watched, e);
}
