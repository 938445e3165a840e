/*
 * Lays out a modal form for an advert's address, its kind and its owner, and turns the fields into
 * a TAdvertData. OK runs TryAccept, which asks Problem and either shows the reason or closes the
 * dialog as accepted. Data converts the same fields without repeating the checks. Choosing a local
 * file shows the browse button and adds a file test to the checks.
 */
#include "nuvel/reader/adver_dlg.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>

#include "nuvel/reader/annexes/annex_record.h"
#include "platform/codepage.h"

namespace {
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// GBK bytes of a field; characters GBK lacks make it unusable (nullopt).
std::optional<std::string> Gbk(const QLineEdit* edit) { return plat::Utf8ToGbk(edit->text().toStdString()); }
}  // namespace

int32_t ParseAdvertNumber(const QString& text, int32_t fallback) {
  bool ok = false;
  // toInt reports failure for empty text, trailing letters and overflow alike: " 42 " gives 42,
  // while "12a" and "3000000000" give the fallback.
  const int value = text.trimmed().toInt(&ok, 10);
  return ok ? value : fallback;
}

TfrmAdverDlg::TfrmAdverDlg(QWidget* owner) : TPublishDialogFrame(owner) {
  setWindowTitle(Q("广告设置"));
  setFixedSize(406, 231);
  btnClose = AddTitleStrip(Q("广告设置"));
  btnClose->setFocusPolicy(Qt::NoFocus);  // the dialog opens with the address field focused
  auto* group = new QGroupBox(Q("广告文件"), this);
  group->setGeometry(10, 26, 386, 78);
  // First in the focus chain: the dialog opens ready for the address.
  edtURL = new QLineEdit(group);
  edtURL->setGeometry(10, 46, 336, 22);
  rbRemote = new QRadioButton(Q("远程URL"), group);
  rbRemote->setGeometry(10, 20, 110, 20);
  rbRemote->setChecked(true);
  rbLocal = new QRadioButton(Q("本地文件"), group);
  rbLocal->setGeometry(130, 20, 110, 20);
  btnSelFile = new QToolButton(group);
  btnSelFile->setText("...");
  btnSelFile->setToolTip(Q("选择路径"));
  btnSelFile->setFocusPolicy(Qt::NoFocus);
  btnSelFile->setGeometry(350, 46, 26, 22);
  btnSelFile->hide();
  auto row = [this](const char* label, int y) {
    auto* l = new QLabel(Q(label), this);
    l->setGeometry(16, y, 110, 22);
    auto* e = new QLineEdit(this);
    e->setGeometry(130, y, 256, 22);
    return e;
  };
  edtOwner = row("广告主ID", 110);
  edtScore = row("原始积分", 136);
  edtOwnerName = row("广告主单位名称", 162);
  lblProblem = new QLabel(this);
  lblProblem->setGeometry(16, 200, 220, 22);
  lblProblem->setStyleSheet("color: #C00000");
  btnOK = new QPushButton(Q("确定"), this);
  btnOK->setGeometry(246, 198, 70, 24);
  btnOK->setDefault(true);
  btnCancel = new QPushButton(Q("取消"), this);
  btnCancel->setGeometry(326, 198, 70, 24);
  edtURL->setFocus();
  // Not connected to accept directly, so that the fields are checked before the dialog can close
  // with OK.
  connect(btnOK, &QPushButton::clicked, this, [this] { TryAccept(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The two radio buttons share a parent and exclude each other, so watching rbLocal alone catches
  // a change either way.
  connect(rbLocal, &QRadioButton::toggled, this, [this](bool local) { btnSelFile->setVisible(local); });
  connect(btnSelFile, &QToolButton::clicked, this, [this] { btnSelFileClick(); });
  // A refusal's reason stays only while what it was about does.
  for (QLineEdit* edit : {edtURL, edtOwnerName})
    connect(edit, &QLineEdit::textChanged, lblProblem, &QLabel::clear);
  connect(rbLocal, &QRadioButton::toggled, lblProblem, &QLabel::clear);
  ChooseFile = [this]() -> std::optional<QString> {
    const QString file = QFileDialog::getOpenFileName(this, Q("请选择动画文件"), QString(),
                                                      Q("*.swf(Flash文件) (*.swf);;*.jpg(JPEG文件) (*.jpg)"));
    // A cancelled file dialog returns an empty string. Turning it into nullopt makes
    // btnSelFileClick leave the address as it was.
    if (file.isEmpty()) return std::nullopt;
    return file;
  };
  // Centred on the desktop, as the canvas that asks may be anywhere.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TfrmAdverDlg::btnSelFileClick() {
  if (const auto file = ChooseFile()) edtURL->setText(*file);
}

bool IsUploadableAdvertFile(const QString& path) {
  const QFileInfo info(path);  // native path: a Qt name
  // Lower case lets "A.SWF" pass. Only the part after the last dot counts, so "a.swf.txt" is
  // refused.
  const QString suffix = info.suffix().toLower();
  // isFile() holds for regular files (through links) only: no folders, pipes or devices.
  return (suffix == "swf" || suffix == "jpg") && info.isFile();
}

QString TfrmAdverDlg::Problem() const {
  // The conversion comes first because the size checks below dereference both results.
  const auto url = Gbk(edtURL), name = Gbk(edtOwnerName);
  if (!url || !name) return Q("地址或名称含有无法保存的字符");
  // Sizes are GBK bytes, not characters, so a Chinese character counts as two. Each text has its
  // own limit, and both together with the fixed part and 4 more bytes must also fit one record.
  if (url->size() > kAnnexTextMax || name->size() > kAnnexTextMax ||
      kAnnexRecordFixed + 4 + url->size() + name->size() > kAnnexRecordMax)
    return Q("地址或名称太长");
  // The file is looked up each time OK is pressed, so one deleted since it was chosen is refused.
  // A remote address is checked only for its characters and its length.
  if (rbLocal->isChecked() && !IsUploadableAdvertFile(edtURL->text()))
    return Q("本地文件须是存在的.swf或.jpg文件");
  return {};
}

void TfrmAdverDlg::TryAccept() {
  const QString problem = Problem();
  // Set in both cases: an empty problem also removes the reason left by an earlier refusal.
  lblProblem->setText(problem);
  if (problem.isEmpty()) accept();
}

TAdvertData TfrmAdverDlg::Data() const {
  TAdvertData d;
  // Once Problem has returned empty, both conversions succeed; the empty fallback matters only
  // when Data is read without that check.
  d.url = Gbk(edtURL).value_or(std::string());
  d.isRemote = rbRemote->isChecked();
  // Problem does not look at the two numbers, so they never hold back OK: an empty or unreadable
  // id becomes -1 and such a score 0.
  d.ownerId = ParseAdvertNumber(edtOwner->text(), -1);
  d.score = ParseAdvertNumber(edtScore->text(), 0);
  d.ownerName = Gbk(edtOwnerName).value_or(std::string());
  return d;
}
