#include "nuvel/reader/adver_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "nuvel/reader/annexes/annex_record.h"
#include "platform/codepage.h"

namespace {
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// GBK bytes of a field; characters GBK lacks make it unusable (nullopt).
std::optional<std::string> Gbk(const QLineEdit* edit) { return plat::Utf8ToGbk(edit->text().toStdString()); }
}  // namespace

int32_t ParseAdvertNumber(const QString& text, int32_t fallback) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  return ok ? value : fallback;
}

TfrmAdverDlg::TfrmAdverDlg(QWidget* owner) : QDialog(owner) {
  setWindowTitle(Q("广告设置"));
  setFixedSize(380, 250);
  auto row = [this](const char* label, int y) {
    auto* l = new QLabel(Q(label), this);
    l->setGeometry(16, y, 90, 22);
    auto* e = new QLineEdit(this);
    e->setGeometry(110, y, 250, 22);
    return e;
  };
  edtURL = row("地址", 16);
  rbRemote = new QRadioButton(Q("远程地址"), this);
  rbRemote->setGeometry(110, 44, 110, 20);
  rbRemote->setChecked(true);
  rbLocal = new QRadioButton(Q("本地文件"), this);
  rbLocal->setGeometry(230, 44, 110, 20);
  edtOwner = row("广告主编号", 72);
  edtScore = row("积分", 102);
  edtOwnerName = row("广告主名称", 132);
  lblProblem = new QLabel(this);
  lblProblem->setGeometry(16, 166, 344, 22);
  lblProblem->setStyleSheet("color: #C00000");
  btnOK = new QPushButton(Q("确定"), this);
  btnOK->setGeometry(214, 206, 64, 24);
  btnOK->setDefault(true);
  btnCancel = new QPushButton(Q("取消"), this);
  btnCancel->setGeometry(296, 206, 64, 24);
  connect(btnOK, &QPushButton::clicked, this, [this] { TryAccept(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  if (owner) move(owner->geometry().center() - rect().center());
}

QString TfrmAdverDlg::Problem() const {
  const auto url = Gbk(edtURL), name = Gbk(edtOwnerName);
  if (!url || !name) return Q("地址或名称含有无法保存的字符");
  if (url->size() > kAnnexTextMax || name->size() > kAnnexTextMax ||
      kAnnexRecordFixed + 4 + url->size() + name->size() > kAnnexRecordMax)
    return Q("地址或名称太长");
  return {};
}

void TfrmAdverDlg::TryAccept() {
  const QString problem = Problem();
  lblProblem->setText(problem);
  if (problem.isEmpty()) accept();
}

TAdvertData TfrmAdverDlg::Data() const {
  TAdvertData d;
  d.url = Gbk(edtURL).value_or(std::string());
  d.isRemote = rbRemote->isChecked();
  d.ownerId = ParseAdvertNumber(edtOwner->text(), -1);
  d.score = ParseAdvertNumber(edtScore->text(), 0);
  d.ownerName = Gbk(edtOwnerName).value_or(std::string());
  return d;
}
