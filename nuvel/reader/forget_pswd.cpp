/*
 * Runs the password recovery dialog in two steps. The user name first fetches the protection
 * question, and then name, question and answer together are exchanged for a new password, which
 * can be copied. Both steps ask the core directly and branch on its result, where 1 is success and
 * -2 a timeout. The texts go out trimmed and in GBK, and the new password comes back in GBK.
 */
#include "nuvel/reader/forget_pswd.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "nuvel/reader/account_dialog_kit.h"
#include "nuvel/reader/account_record.h"
#include "nuvel/reader/core_proxy.h"
#include "nuvel/widgets/modal.h"
#include "platform/codepage.h"

namespace {
std::string Gbk(const QString& text) { return plat::Utf8ToGbkLossy(text.trimmed().toStdString()); }
}  // namespace

TfrmForgetPswd::TfrmForgetPswd(TCoreProxy& core, QWidget* owner) : QDialog(owner), core_(core) {
  SetUpSkinnedWindow(this, AccountQ("忘记密码"), 319, 167);
  frame = new TCaptionStripFrame(this, AccountQ("忘记密码"), TDragRuleKind::FixedRectangle);
  // Connections the close button already has to this dialog are dropped, so that a click runs only
  // reject here.
  QObject::disconnect(frame->btnClose, nullptr, this, nullptr);
  connect(frame->btnClose, &QAbstractButton::clicked, this, &QDialog::reject);
  AccountLabel(this, "用户登录名：", 12, 32, 90);
  edtUserName = AccountEdit(this, 100, 32, 130);
  PNGButton1 = SkinDialogButton(this, AccountQ("获取问题"), 72, 22);
  PNGButton1->move(236, 31);
  AccountLabel(this, "密码保护问题：", 12, 56, 90);
  edtQuestion = AccountEdit(this, 100, 56, 208);
  edtQuestion->setReadOnly(true);
  AccountLabel(this, "密码保护回答：", 12, 80, 90);
  edtAnswer = AccountEdit(this, 100, 80, 208);
  lblResult = new QLabel(this);
  lblResult->setGeometry(12, 104, 296, 20);
  lblResult->setWordWrap(true);
  // Shares its row with lblResult. Created later, it lies over the label from x = 100 on, which
  // leaves 88 pixels for the caption beside the password.
  edtPassword = AccountEdit(this, 100, 104, 130);
  edtPassword->setReadOnly(true);
  btnCopy = SkinDialogButton(this, AccountQ("复制"), 72, 22);
  btnCopy->move(236, 103);
  btnOK = SkinDialogButton(this, AccountQ("获取密码"), 72, 24);
  btnOK->move(154, 130);
  btnCancel = SkinDialogButton(this, AccountQ("关闭"), 72, 24);
  btnCancel->move(236, 130);
  lblResult->hide();
  edtPassword->hide();
  btnCopy->hide();
  connect(PNGButton1, &QAbstractButton::clicked, this, [this] { PNGButton1Click(); });
  connect(btnOK, &QAbstractButton::clicked, this, [this] { ResetPassword(); });
  connect(btnCopy, &QAbstractButton::clicked, this, [this] { btnCopyClick(); });
  connect(btnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TfrmForgetPswd::PNGButton1Click() {
  const QString name = edtUserName->text().trimmed();
  lblResult->hide();
  edtPassword->hide();
  if (name.isEmpty()) {
    lblResult->setText(AccountQ("请输入你要找回密码的用户名"));
    lblResult->show();
    return;
  }
  {
    TBusyCursor busy;
    PNGButton1->setEnabled(false);
    btnOK->setEnabled(false);
    account_info record;
    // The last argument is the one TFrmUserInfo passes for a refresh.
    const int r = core_.QueryUserInfo(&record, Gbk(name), 1);
    if (r == -2) {
      AccountMessage(this, AccountFormat("获取用户%s保护问题网络超时,请稍候再试", name), MB_ICONERROR);
    } else if (r == 1) {
      edtQuestion->setText(AccountText(record.pwdQuestion, sizeof record.pwdQuestion));
      // The second step opens only when a question came back that isn't empty.
      btnOK->setEnabled(!edtQuestion->text().isEmpty());
    }
  }
  PNGButton1->setEnabled(true);
  if (!btnOK->isEnabled()) {
    lblResult->setText(AccountQ("你可能没有设置密码保护，无法取回密码。"));
    lblResult->show();
  }
}

void TfrmForgetPswd::ResetPassword() {
  const QString name = edtUserName->text().trimmed();
  std::string fresh;
  int r;
  {
    // The busy cursor lasts for this block only, so it is gone before a message box opens. Both
    // buttons are off meanwhile, so no second request starts.
    TBusyCursor busy;
    PNGButton1->setEnabled(false);
    btnOK->setEnabled(false);
    r = core_.ResetUserPassword(Gbk(name), Gbk(edtQuestion->text()), Gbk(edtAnswer->text()), &fresh);
  }
  if (r == -2) {
    AccountMessage(this, AccountFormat("重新设置用户%s密码时网络超时,请稍候再试", name), MB_ICONERROR);
  } else if (r == -1) {
    // A password shown earlier would cover part of the message that follows.
    edtPassword->hide();
    btnCopy->hide();
    lblResult->setText(AccountQ("你输入的密码保护问题和答案不正确，请重新输入。"));
    lblResult->show();
  } else if (r == 1) {
    lblResult->setText(AccountQ("新的登录密码："));
    lblResult->show();
    edtPassword->setText(QString::fromStdString(plat::GbkToUtf8Lossy(fresh)));
    edtPassword->show();
    btnCopy->show();
  }
  PNGButton1->setEnabled(true);
  // Switched on again after a failure too, so the answer can be corrected and sent once more.
  btnOK->setEnabled(true);
}

void TfrmForgetPswd::btnCopyClick() {
  edtPassword->selectAll();
  QApplication::clipboard()->setText(edtPassword->text());
  AccountMessage(this, AccountQ("密码已经复制到剪贴板。"), MB_ICONINFORMATION);
}
