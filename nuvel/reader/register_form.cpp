/*
 * Builds the registration dialog, checks its input and sends the account record through the core
 * object. The registration call can be cancelled while it is still waiting, so two flags link the
 * register and cancel handlers: one says a call is running, the other that the dialog should end
 * after it. Every way of closing leads to CancelClick, which either closes at once or cancels the
 * call and leaves the closing to btnRegClick. On success the name and password are kept in members
 * before the dialog is accepted.
 */
#include "nuvel/reader/register_form.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <utility>

#include "nuvel/reader/account_dialog_kit.h"
#include "nuvel/reader/account_record.h"
#include "nuvel/reader/core_proxy.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/password_edit.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kNameRule = "用户名由6~20位的数字和英文字母组成";

// Both limits are inclusive: 6 and 20 characters pass, 5 and 21 do not. Callers trim the text
// first, so outer spaces do not count.
bool NameLengthBad(const QString& name) { return name.size() < 6 || name.size() > 20; }

}  // namespace

TfrmRegisterMain::TfrmRegisterMain(TCoreProxy& core, int edition, QWidget* owner)
    : QDialog(owner), core_(core), edition_(edition) {
  SetUpSkinnedWindow(this, AccountQ("用户注册"), 642, 404);
  TCaptionStripFrame::Style style;
  style.wide = true;
  frame = new TCaptionStripFrame(this, AccountQ("用户注册"), TDragRuleKind::CloseButtonToBottom, style);
  // Removes the frame's own link from the close button to this dialog. Otherwise a click could
  // close the dialog directly, past the check for a running registration.
  QObject::disconnect(frame->btnClose, nullptr, this, nullptr);
  connect(frame->btnClose, &QAbstractButton::clicked, this, [this] { CancelClick(); });

  AccountLabel(this, "用户名：", 40, 40);
  edtID = AccountEdit(this, 120, 40, 160, 15);
  btnIDTest = SkinDialogButton(this, AccountQ("检测"), 64, 24);
  btnIDTest->move(290, 38);
  lblIDInfo = AccountLabel(this, "用户名由6~15位的数字和英文字母组成", 362, 40, 270);
  AccountLabel(this, "登录密码：", 40, 68);
  edtPassword = AccountEdit(this, 120, 68, 160, 16);
  ShowPasswordAsStars(edtPassword);
  lblPasswordInfo = AccountLabel(this, "用户密码为6~16位英文数字组合", 290, 68, 330);
  AccountLabel(this, "确认密码：", 40, 96);
  edtPasswordConfirm = AccountEdit(this, 120, 96, 160, 16);
  ShowPasswordAsStars(edtPasswordConfirm);
  lblConfirmPasswordInfo = AccountLabel(this, "登录密码和确认密码不相同", 290, 96, 330);
  AccountLabel(this, "邮箱地址：", 40, 124);
  edtEmail = AccountEdit(this, 120, 124, 160);
  lblEmailInfo = AccountLabel(this, "真实的邮箱地址方便你更好的使用", 290, 124, 330);

  AccountLabel(this, "下面的注册内容您可以选填：", 40, 156, 300);
  AccountLabel(this, "昵称：", 40, 182);
  edtNickName = AccountEdit(this, 120, 182, 160);
  AccountLabel(this, "性别：", 40, 210);
  cbbSex = new QComboBox(this);
  cbbSex->setGeometry(120, 210, 160, 20);
  cbbSex->addItems({AccountQ("男"), AccountQ("女")});
  AccountLabel(this, "省份：", 40, 238);
  cbbProvince = new QComboBox(this);
  cbbProvince->setGeometry(120, 238, 160, 20);
  cbbProvince->setEditable(true);
  cbbProvince->addItems(RegistrationProvinces());
  // Preselects a province by looking up its place in the same list that filled the box, so the
  // list's order may change freely.
  cbbProvince->setCurrentIndex(FindProvinceItem(RegistrationProvinces(), AccountQ("广东")));
  AccountLabel(this, "办公号码：", 40, 266);
  edtOfficeTel = AccountEdit(this, 120, 266, 160);
  AccountLabel(this, "个人主页：", 40, 294);
  edtHomeURL = AccountEdit(this, 120, 294, 160);
  AccountLabel(this, "姓名：", 330, 182);
  edtName = AccountEdit(this, 410, 182, 160);
  AccountLabel(this, "生日：", 330, 210);
  edtBirth = AccountEdit(this, 410, 210, 160);
  AccountLabel(this, "城市：", 330, 238);
  edtCity = AccountEdit(this, 410, 238, 160);
  AccountLabel(this, "住宅号码：", 330, 266);
  edtHomeTel = AccountEdit(this, 410, 266, 160);
  AccountLabel(this, "移动号码：", 330, 294);
  edtMobile = AccountEdit(this, 410, 294, 160);

  AccountLabel(this, "用户帐号密码保护：", 40, 322, 200);
  AccountLabel(this, "保护提问：", 40, 346);
  edtQuestion = AccountEdit(this, 120, 346, 160);
  AccountLabel(this, "保护回答：", 330, 346);
  edtAnswer = AccountEdit(this, 410, 346, 160);
  lblQuestionInfo = AccountLabel(this, "保护提问和回答不能为空", 40, 372, 300);

  btnReg = SkinDialogButton(this, AccountQ("注册"), 64, 24);
  btnReg->move(460, 368);
  btnCancel = SkinDialogButton(this, AccountQ("取消"), 64, 24);
  btnCancel->move(540, 368);
  // The labels were created with their texts showing; they are hidden until a check fails or
  // reports a result.
  SetHintsVisible(false);
  lblQuestionInfo->hide();
  connect(btnIDTest, &QAbstractButton::clicked, this, [this] { btnIDTestClick(); });
  connect(btnReg, &QAbstractButton::clicked, this, [this] { btnRegClick(); });
  connect(btnCancel, &QAbstractButton::clicked, this, [this] { CancelClick(); });
}

// The question label is not in this group, so ValidateInput hides it separately and the name check
// leaves it as it is.
void TfrmRegisterMain::SetHintsVisible(bool visible) {
  for (QLabel* l : {lblIDInfo, lblPasswordInfo, lblConfirmPasswordInfo, lblEmailInfo}) l->setVisible(visible);
}

// Runs through every rule instead of stopping at the first failure, so several hints can show at
// once. Old hints are cleared first, so a corrected field loses its message on the next try.
bool TfrmRegisterMain::ValidateInput() {
  SetHintsVisible(false);
  lblQuestionInfo->hide();
  bool valid = true;
  if (NameLengthBad(edtID->text().trimmed())) {
    ShowHint(lblIDInfo, AccountQ(kNameRule));
    valid = false;
  }
  const QString password = edtPassword->text().trimmed();
  // Lengths 6 and 16 still pass; only the length is tested here, after trimming.
  if (password.size() < 6 || password.size() > 16) {
    ShowHint(lblPasswordInfo, AccountQ("用户密码为6~16位英文数字组合"));
    valid = false;
  }
  // Both sides are trimmed, so a stray space at the end of one field does not make them differ.
  if (password != edtPasswordConfirm->text().trimmed()) {
    ShowHint(lblConfirmPasswordInfo, AccountQ("登录密码和确认密码不相同"));
    valid = false;
  }
  return valid;
}

// Asks the server about the name alone, without needing the other fields. Answer 1 means the name
// is free and 2 that it is taken; any other value is shown as a failed check, not as a taken name.
void TfrmRegisterMain::btnIDTestClick() {
  SetHintsVisible(false);
  const QString name = edtID->text().trimmed();
  if (NameLengthBad(name)) {
    ShowHint(lblIDInfo, AccountQ(kNameRule));
    return;
  }
  // The name goes to the server in GBK, while the hints below use the text as typed.
  const int r = core_.UserCheckExistent(plat::Utf8ToGbkLossy(name.toStdString()));
  if (r == 1)
    ShowHint(lblIDInfo, AccountFormat("恭喜您,用户名%s可以注册", name), true);
  else if (r == 2)
    ShowHint(lblIDInfo, AccountFormat("用户名%s已经被注册", name));
  else
    ShowHint(lblIDInfo, AccountQ("检测失败，请重新检测"));
}

void TfrmRegisterMain::btnRegClick() {
  // The running flag keeps a second registration from starting inside the first, since clicks can
  // still be handled while the call waits.
  if (registering_ || !ValidateInput()) return;
  // The fields are passed by position, so their order here must match what ProfileTexts expects.
  // The password and the protection texts are added separately.
  TAccountTexts texts = ProfileTexts({edtID, edtName, edtNickName, edtBirth, edtCity, edtOfficeTel,
                                      edtHomeTel, edtMobile, edtHomeURL, edtEmail, cbbSex, cbbProvince});
  texts.password = edtPassword->text();
  texts.question = edtQuestion->text();
  texts.answer = edtAnswer->text();
  account_info record;
  FillAccountRecord(record, texts);
  const QString name = edtID->text().trimmed();
  int r;
  {
    // The inner block ends the busy cursor before any message box appears. The running flag is
    // also cleared by then, so a close during a message box no longer tries to cancel a call.
    TBusyCursor busy;
    btnReg->setEnabled(false);
    registering_ = true;
    r = core_.Regisiter(&record, edition_);
    registering_ = false;
  }
  bool ok = false;
  // Only 1 is success. A taken name, a timeout and a cancel have their own messages, and unknown
  // values fall to the general failure; after any of them the dialog stays open with its input
  // unless a cancel was noted.
  switch (r) {
    case 1:
      AccountMessage(this, AccountFormat("恭喜您用户名%s注册成功", name), MB_ICONINFORMATION);
      // Stored before accept, so whoever opened the dialog can read the new account when it
      // returns.
      FRegisteredName = name;
      FRegisteredPassword = edtPassword->text().trimmed();
      ok = true;
      break;
    case -1:
      AccountMessage(this, AccountFormat("非常抱歉用户名%s已经被注册,请选择其他名称", name),
                     MB_ICONINFORMATION);
      break;
    case -2:
      AccountMessage(this, AccountFormat("注册用户名%s时网络超时,请稍候再试", name), MB_ICONERROR);
      break;
    case -3:
      AccountMessage(this, AccountFormat("您已经取消注册用户%s", name), MB_ICONINFORMATION);
      break;
    default:
      AccountMessage(this, AccountFormat("注册用户名%s时失败,请重新注册", name), MB_ICONERROR);
      break;
  }
  btnReg->setEnabled(true);
  // A registration that succeeded although cancelled meanwhile still hands its name back.
  const bool cancelled = std::exchange(closeAfterRegistering_, false);
  // Success is tested before the cancel, so an account that was created is not reported as
  // rejected. The cancel mark has already been read and cleared, so it cannot close the dialog
  // after a later attempt.
  if (ok)
    accept();
  else if (cancelled)
    QDialog::reject();
}

// Does not close the dialog while a registration runs, because btnRegClick is still on the stack
// and goes on to use the dialog's widgets and members.
void TfrmRegisterMain::CancelClick() {
  if (registering_) {
    // The waiting call returns -3; the dialog ends once its handler is through.
    closeAfterRegistering_ = true;
    // Ends the waiting requests of the whole core object, not just this registration.
    core_.CancelAllSyncPendingRequest();
    return;
  }
  // The base class is named explicitly: a plain reject would call the override below, which calls
  // this method again without end.
  QDialog::reject();
}

// Qt calls this for the Escape key and for closing the window, so those take the same path as the
// cancel button.
void TfrmRegisterMain::reject() { CancelClick(); }
