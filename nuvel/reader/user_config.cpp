/*
 * Runs the user settings window: three panels share one place, and FPage says which of them the
 * buttons act on. ShowPage picks the page, fills it from the server or from settings_, and shows
 * the window; btnOKClick and btnApplyClick send that page's boxes back through the Save and Change
 * methods. Account calls to core_ give 1 for success and -2 for a timeout, which gets its own
 * message when saving. Saving calls go through Busy, which blocks the buttons meanwhile.
 * Passwords, protection texts and paths are trimmed and converted to GBK on their way out.
 */
#include "nuvel/reader/user_config.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSlider>

#include "nuvel/reader/account_dialog_kit.h"
#include "nuvel/reader/account_record.h"
#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/settings.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/password_edit.h"
#include "nuvel/widgets/shell_link.h"
#include "nuvel/widgets/shown_path.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

std::string Gbk(const QString& text) { return plat::Utf8ToGbkLossy(text.trimmed().toStdString()); }

// The user information boxes take no "%" or "?", typed or pasted.
void DropPercentAndQuestion(QLineEdit* edit) {
  // textEdited comes from user input and not from setText, so the setText below does not call this
  // again and texts loaded from the server are not filtered.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
    QString kept = text;
    kept.remove(QLatin1Char('%')).remove(QLatin1Char('?'));
    if (kept == text) return;
    // Taken before setText, which moves the cursor to the end. Pasting "5%?" into an empty box
    // leaves the cursor at 3; two characters go, so it lands at 1.
    const int cursor = edit->cursorPosition() - int(text.size() - kept.size());
    edit->setText(kept);
    // Characters dropped behind the cursor count too and can push it below 0: typing "a" before a
    // loaded "%%" gives 1 - 2.
    edit->setCursorPosition(std::max(0, cursor));
  });
}

// The three panels get the same rectangle, and the filled background makes the one on top cover
// what lies under it.
QWidget* Panel(QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setGeometry(124, 32, 505, 350);
  panel->setAutoFillBackground(true);
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  panel->setPalette(palette);
  return panel;
}

QSlider* TrackBar(QWidget* parent, int x, int y) {
  auto* bar = new QSlider(Qt::Horizontal, parent);
  bar->setGeometry(x, y, 240, 24);
  // QSlider pulls values outside the range to its ends, so an out-of-range setting shows as 0 or
  // 255 and is stored that way on the next save.
  bar->setRange(0, 255);
  bar->setTickInterval(50);
  bar->setTickPosition(QSlider::TicksBelow);
  return bar;
}

bool AllFilled(std::initializer_list<QLineEdit*> edits) {
  for (QLineEdit* e : edits)
    if (e->text().trimmed().isEmpty()) return false;
  return true;
}

// Enabled boxes light blue, disabled ones grey.
void SetBoxEnabled(QLineEdit* edit, bool enabled) {
  edit->setEnabled(enabled);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base,
                   enabled ? QColor(248, 248, 255) : palette.color(QPalette::Disabled, QPalette::Window));
  edit->setPalette(palette);
}

}  // namespace

// Builds the window without filling any page; values arrive when ShowPage runs. The objects behind
// core_ and settings_ must outlive the window, and child widgets belong to their Qt parents.
TfrmUserConfig::TfrmUserConfig(TCoreProxy& core, TMorvexIni& settings, std::string settingsFile,
                               QWidget* owner)
    : QDialog(owner), core_(core), settings_(settings), settingsFile_(std::move(settingsFile)) {
  SetUpSkinnedWindow(this, AccountQ("用户设置"), 641, 431);
  setWindowFlag(Qt::Window, true);  // its own task-bar button
  TCaptionStripFrame::Style style;
  style.wide = true;
  style.corner = 0;
  frame = new TCaptionStripFrame(this, AccountQ("用户设置"), TDragRuleKind::CloseButton, style);

  btnUserInfo = SkinDialogButton(this, AccountQ("个人资料"), 96, 26);
  btnUserInfo->move(14, 40);
  btnUserPassword = SkinDialogButton(this, AccountQ("安全设置"), 96, 26);
  btnUserPassword->move(14, 72);
  btnSystemConfig = SkinDialogButton(this, AccountQ("系统设置"), 96, 26);
  btnSystemConfig->move(14, 104);
  // The numbers 0, 1 and 2 are the page indexes used by ShowPage's panels array and by the
  // switches on FPage.
  connect(btnUserInfo, &QAbstractButton::clicked, this, [this] { ShowPage(0); });
  connect(btnUserPassword, &QAbstractButton::clicked, this, [this] { ShowPage(1); });
  connect(btnSystemConfig, &QAbstractButton::clicked, this, [this] { ShowPage(2); });

  // user information
  pnlUserInfo = Panel(this);
  QWidget* p = pnlUserInfo;
  AccountLabel(p, "用户名：", 16, 16);
  edtID = AccountEdit(p, 96, 16, 150);
  edtID->setReadOnly(true);
  AccountLabel(p, "昵称：", 16, 48);
  edtNickName = AccountEdit(p, 96, 48, 150);
  AccountLabel(p, "性别：", 16, 80);
  cbbSex = new QComboBox(p);
  cbbSex->setGeometry(96, 80, 150, 20);
  cbbSex->addItems({AccountQ("男"), AccountQ("女")});
  AccountLabel(p, "省份：", 16, 112);
  cbbProvince = new QComboBox(p);
  cbbProvince->setGeometry(96, 112, 150, 20);
  cbbProvince->setEditable(true);
  cbbProvince->addItems(ProfileProvinces());
  AccountLabel(p, "办公号码：", 16, 144);
  edtOfficeTel = AccountEdit(p, 96, 144, 150);
  AccountLabel(p, "个人主页：", 16, 176);
  edtHomeURL = AccountEdit(p, 96, 176, 400);
  AccountLabel(p, "邮箱地址：", 16, 208);
  edtEmail = AccountEdit(p, 96, 208, 400);
  AccountLabel(p, "姓名：", 266, 16);
  edtName = AccountEdit(p, 346, 16, 150);
  AccountLabel(p, "生日：", 266, 48);
  edtBirth = AccountEdit(p, 346, 48, 150);
  AccountLabel(p, "城市：", 266, 80);
  edtCity = AccountEdit(p, 346, 80, 150);
  AccountLabel(p, "住宅号码：", 266, 112);
  edtHomeTel = AccountEdit(p, 346, 112, 150);
  AccountLabel(p, "移动号码：", 266, 144);
  edtMobile = AccountEdit(p, 346, 144, 150);
  for (QLineEdit* e :
       {edtName, edtNickName, edtBirth, edtCity, edtOfficeTel, edtHomeTel, edtMobile, edtHomeURL, edtEmail})
    DropPercentAndQuestion(e);

  // password and protection
  pnlPswd = Panel(this);
  p = pnlPswd;
  chkPswd = new QCheckBox(AccountQ("密码修改："), p);
  chkPswd->setGeometry(16, 12, 200, 20);
  AccountLabel(p, "当前密码：", 40, 40);
  edtOldPswd = AccountEdit(p, 140, 40, 180, 16);
  AccountLabel(p, "新密码：", 40, 68);
  edtPassword = AccountEdit(p, 140, 68, 180, 16);
  AccountLabel(p, "确认密码：", 40, 96);
  edtPasswordConfirm = AccountEdit(p, 140, 96, 180, 16);
  for (QLineEdit* e : {edtOldPswd, edtPassword, edtPasswordConfirm}) ShowPasswordAsStars(e);
  chkProtect = new QCheckBox(AccountQ("用户帐号密码保护："), p);
  chkProtect->setGeometry(16, 136, 200, 20);
  AccountLabel(p, "原来的提问：", 40, 164, 96);
  edtQuestion = AccountEdit(p, 140, 164, 340, 128);
  AccountLabel(p, "保护回答：", 40, 192, 96);
  edtAnswer = AccountEdit(p, 140, 192, 340, 128);
  AccountLabel(p, "新的提问：", 40, 220, 96);
  edtNewQuestion = AccountEdit(p, 140, 220, 340, 128);
  AccountLabel(p, "新的回答：", 40, 248, 96);
  edtNewAnswer = AccountEdit(p, 140, 248, 340, 128);
  // toggled fires only on a change, so the unchecked starting state has to be applied to the boxes
  // once by hand.
  EnablePasswordBoxes();
  EnableProtectionBoxes();
  connect(chkPswd, &QCheckBox::toggled, this, [this] { EnablePasswordBoxes(); });
  // Checking the box fetches the current question from the server each time; unchecking clears it,
  // while the other three boxes keep their text.
  connect(chkProtect, &QCheckBox::toggled, this, [this](bool on) {
    EnableProtectionBoxes();
    if (on)
      LoadQuestion();
    else
      edtQuestion->clear();
  });

  // system
  pnlConfig = Panel(this);
  p = pnlConfig;
  AccountLabel(p, "报刊本地管理", 16, 12, 200);
  AccountLabel(p, "保存路径：", 40, 40);
  edtPdfFolder = AccountEdit(p, 120, 40, 280);
  edtPdfFolder->setReadOnly(true);
  btnFolder = SkinDialogButton(p, AccountQ("..."), 32, 22);
  btnFolder->move(408, 39);
  AccountLabel(p, "空间大小：", 40, 68);
  edtFolderSize = AccountEdit(p, 120, 68, 60, 4);
  edtFolderSize->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), p));
  AccountLabel(p, "(单位:兆字节)", 186, 68, 120);
  AccountLabel(p, "界面", 16, 104, 200);
  chkPromptClose = new QCheckBox(AccountQ("关闭主界面出现提示框"), p);
  chkPromptClose->setGeometry(40, 128, 300, 20);
  chkMinOnClose = new QCheckBox(AccountQ("关闭主界面最小化到托盘"), p);
  chkMinOnClose->setGeometry(40, 154, 300, 20);
  AccountLabel(p, "报刊显示", 16, 190, 200);
  AccountLabel(p, "PDF对比度：", 40, 216, 96);
  trbPdfSize = TrackBar(p, 140, 214);
  AccountLabel(p, "PDF图像质量：", 40, 250, 96);
  trbPdfLevel = TrackBar(p, 140, 248);
  // folder starts as the shown path in GBK, and the box changes only when BrowseForFolder returns
  // true.
  connect(btnFolder, &QAbstractButton::clicked, this, [this] {
    std::string folder = Gbk(edtPdfFolder->text());
    if (BrowseForFolder(this, AccountQ("选择报刊保存路径："), "", &folder))
      edtPdfFolder->setText(ShownPath(folder));
  });

  btnOK = SkinDialogButton(this, AccountQ("确定"), 64, 24);
  btnOK->move(484, 394);
  btnCancel = SkinDialogButton(this, AccountQ("取消"), 64, 24);
  btnCancel->move(560, 394);
  btnApply = SkinDialogButton(this, AccountQ("应用"), 64, 24);
  btnApply->move(408, 394);
  btnApply->hide();
  connect(btnOK, &QAbstractButton::clicked, this, [this] { btnOKClick(); });
  connect(btnApply, &QAbstractButton::clicked, this, [this] { btnApplyClick(); });
  connect(btnCancel, &QAbstractButton::clicked, this, &QWidget::close);
  if (owner) move(owner->geometry().center() - rect().center());
}

// Closing only hides the window, so the same object can be shown again by ShowPage, with the texts
// of page 1 still in their boxes.
void TfrmUserConfig::closeEvent(QCloseEvent* e) {
  e->accept();
  hide();
}

void TfrmUserConfig::EnablePasswordBoxes() {
  for (QLineEdit* e : {edtOldPswd, edtPassword, edtPasswordConfirm}) SetBoxEnabled(e, chkPswd->isChecked());
}

void TfrmUserConfig::EnableProtectionBoxes() {
  for (QLineEdit* e : {edtQuestion, edtAnswer, edtNewQuestion, edtNewAnswer})
    SetBoxEnabled(e, chkProtect->isChecked());
}

// Keeps OK and Apply disabled while the call runs, so a click handled in the meantime cannot start
// a second save. The result goes back unchanged.
int TfrmUserConfig::Busy(const std::function<int()>& call) {
  TBusyCursor busy;
  btnOK->setEnabled(false);
  btnApply->setEnabled(false);
  const int r = call();
  btnOK->setEnabled(true);
  btnApply->setEnabled(true);
  return r;
}

void TfrmUserConfig::ShowPage(int page) {
  if (loading_) {
    // A page is loading from the server: its call is still on the stack.
    raise();
    activateWindow();
    return;
  }
  FPage = static_cast<uint8_t>(page);
  QWidget* panels[] = {pnlUserInfo, pnlPswd, pnlConfig};
  for (int i = 0; i < 3; ++i) panels[i]->setVisible(i == page);
  if (page >= 0 && page < 3) panels[page]->raise();
  // Marks the time in which a load may let other clicks through; without it a second ShowPage
  // could switch FPage and the panels under the running load.
  loading_ = true;
  // Page 1 has nothing to load here: its question is fetched when chkProtect is checked.
  if (page == 0) LoadUserInfo();
  if (page == 2) LoadSystemSettings();
  loading_ = false;
  show();
  raise();
  activateWindow();
}

void TfrmUserConfig::LoadUserInfo() {
  account_info record;
  if (core_.QueryUserInfo(&record, "", 0) != 1) {
    AccountMessage(nullptr, AccountQ("网络忙，获取用户资料失败"), MB_ICONINFORMATION);
    return;
  }
  // The reference keeps the field's array type, so sizeof gives its full length; a by-value
  // parameter would decay to a pointer and give the pointer's size.
  const auto text = [](const auto& field) { return AccountText(field, sizeof field); };
  edtID->setText(text(record.e164Name));
  edtName->setText(text(record.name));
  edtNickName->setText(text(record.nickName));
  edtBirth->setText(text(record.birthDate));
  cbbSex->setCurrentIndex(record.sex == 0 ? 0 : 1);
  const int province = FindProvinceItem(ProfileProvinces(), text(record.province));
  // A province outside the list gives a negative index, which selects nothing; the editable text
  // is emptied as well so that no earlier entry stays.
  cbbProvince->setCurrentIndex(province);
  if (province < 0) cbbProvince->setEditText(QString());
  edtCity->setText(text(record.city));
  edtOfficeTel->setText(text(record.officePhone));
  edtHomeTel->setText(text(record.homePhone));
  edtMobile->setText(text(record.mobilePhone));
  edtEmail->setText(text(record.email));
  edtHomeURL->setText(text(record.homePage));
}

bool TfrmUserConfig::SaveUserInfo() {
  const TAccountTexts texts =
      ProfileTexts({edtID, edtName, edtNickName, edtBirth, edtCity, edtOfficeTel, edtHomeTel, edtMobile,
                    edtHomeURL, edtEmail, cbbSex, cbbProvince});
  account_info record;
  FillAccountRecord(record, texts);
  const int r = Busy([&] { return core_.UpdateUserInfo(&record); });
  // A timeout is reported here and the caller then adds its general failure message, so the user
  // sees both.
  if (r == -2)
    AccountMessage(nullptr, AccountFormat("更新用户%s基本信息网络超时,请稍候再试", edtID->text().trimmed()),
                   MB_ICONERROR);
  return r == 1;
}

void TfrmUserConfig::LoadQuestion() {
  account_info record;
  if (core_.QueryUserInfo(&record, "", 0) == 1)
    edtQuestion->setText(AccountText(record.pwdQuestion, sizeof record.pwdQuestion).trimmed());
  else
    AccountMessage(nullptr, AccountQ("网络忙，获取用户问题提示失败"), MB_ICONINFORMATION);
}

// Tests only that the checked sections of page 1 are filled in. Whether the two new passwords
// agree is left to ChangePassword.
bool TfrmUserConfig::ValidatePage() {
  if (FPage != 1) return true;
  if (chkPswd->isChecked() && !AllFilled({edtOldPswd, edtPassword, edtPasswordConfirm})) {
    AccountMessage(nullptr, AccountQ("修改密码部分输入内容不能为空"), MB_ICONINFORMATION);
    return false;
  }
  if (chkProtect->isChecked() && !AllFilled({edtQuestion, edtAnswer, edtNewQuestion, edtNewAnswer})) {
    AccountMessage(nullptr, AccountQ("修改密码保护问题部分输入内容不能为空"), MB_ICONINFORMATION);
    return false;
  }
  return true;
}

bool TfrmUserConfig::ChangePassword() {
  const QString old = edtOldPswd->text().trimmed(), fresh = edtPassword->text().trimmed(),
                confirm = edtPasswordConfirm->text().trimmed();
  // Apply comes here without ValidatePage, so empty boxes are caught again. Unequal new passwords
  // also end here, before anything is sent.
  if (old.isEmpty() || fresh.isEmpty() || confirm.isEmpty() || fresh != confirm) return false;
  const int r = Busy([&] { return core_.UpdateUserPassword(Gbk(old), Gbk(fresh)); });
  if (r == -2)
    AccountMessage(nullptr, AccountFormat("修改用户%s密码网络超时,请稍候再试", edtID->text().trimmed()),
                   MB_ICONERROR);
  if (r != 1) return false;
  // Reached only after the server has accepted the change, so a refused one leaves the stored
  // password alone.
  ReplaceSavedPassword(Gbk(fresh));
  return true;
}

// Writes only where a password is already stored, so this does not start saving one for a user who
// has none saved. If encryption fails, the old entry stays.
void TfrmUserConfig::ReplaceSavedPassword(const std::string& password) {
  // Saved credentials with the old password would be refused at the next start.
  if (settingsFile_.empty() || ReadSettingsString(settingsFile_, "CFGSYSTEM", "PASSWORD", "").empty()) return;
  std::string encrypted;
  if (core_.Encrypt(password, &encrypted) < 0) return;
  plat::WritePrivateProfileString("CFGSYSTEM", "PASSWORD", encrypted.c_str(), settingsFile_.c_str());
}

bool TfrmUserConfig::ChangeProtection() {
  const QString question = edtQuestion->text().trimmed(), answer = edtAnswer->text().trimmed(),
                newQuestion = edtNewQuestion->text().trimmed(), newAnswer = edtNewAnswer->text().trimmed();
  if (answer.isEmpty() || newQuestion.isEmpty() || newAnswer.isEmpty()) return false;
  const int r = Busy([&] {
    return core_.UpdatePasswordProtect(Gbk(question), Gbk(answer), Gbk(newQuestion), Gbk(newAnswer));
  });
  if (r == -2)
    AccountMessage(nullptr,
                   AccountFormat("修改用户%s密码保护信息网络超时,请稍候再试", edtID->text().trimmed()),
                   MB_ICONERROR);
  return r == 1;
}

void TfrmUserConfig::LoadSystemSettings() {
  edtPdfFolder->setText(ShownPath(settings_.PdfFolder));
  edtFolderSize->setText(QString::number(settings_.FolderSize));
  chkPromptClose->setChecked(settings_.ClosePrompt);
  chkMinOnClose->setChecked(settings_.CloseMin);
  trbPdfSize->setValue(settings_.nPdfSize);
  trbPdfLevel->setValue(settings_.nPdfLevel);
}

void TfrmUserConfig::SaveSystemSettings() {
  bool number = false;
  const int size = edtFolderSize->text().trimmed().toInt(&number);
  // An empty, overflowing or too small size is corrected in the box itself and read back from
  // there: "30" becomes 50, "120" stays.
  if (!number || size < 50) edtFolderSize->setText(QStringLiteral("50"));
  const int32_t quota = edtFolderSize->text().toInt();
  const std::string prog = plat::GetProgramDir();
  std::string folder = Gbk(edtPdfFolder->text());
  // settings_ keeps the folder as entered, even when empty; the variable goes on to become the
  // folder actually used, which OnSystemSettings gets. An entry "D:/news" is stored so and passed
  // on as "D:/news/".
  settings_.PdfFolder = folder;
  settings_.FolderSize = quota;
  // Must come before the next line, since back() on an empty string is undefined.
  if (folder.empty()) folder = prog + "pdf/";
  if (folder.back() != '\\' && folder.back() != '/') folder += '/';  // page paths append names
  if (!plat::DirectoryExists(folder)) plat::ForceDirectories(folder);
  // Checks the result on disk; a folder that could not be made is replaced by the program's own
  // pdf folder.
  if (!plat::DirectoryExists(folder)) {
    folder = prog + "pdf/";
    plat::ForceDirectories(folder);
  }
  settings_.ClosePrompt = chkPromptClose->isChecked();
  settings_.CloseMin = chkMinOnClose->isChecked();
  settings_.nPdfSize = trbPdfSize->value();
  settings_.nPdfLevel = trbPdfLevel->value();
  if (OnSystemSettings) OnSystemSettings(folder, quota);
}

namespace {
void Say(const char* text, int icon) { AccountMessage(nullptr, AccountQ(text), icon); }
}  // namespace

void TfrmUserConfig::btnOKClick() {
  switch (FPage) {
    case 0:
      if (SaveUserInfo()) {
        Say("用户资料已经修改成功。", MB_ICONINFORMATION);
        close();
      } else {
        Say("用户资料修改失败", MB_ICONERROR);
      }
      return;
    case 1: {
      if (!ValidatePage()) return;
      bool lastOk = true;
      if (chkPswd->isChecked()) {
        lastOk = ChangePassword();
        if (lastOk) {
          Say("用户密码已经修改成功。", MB_ICONINFORMATION);
        } else {
          for (QLineEdit* e : {edtOldPswd, edtPassword, edtPasswordConfirm}) e->clear();
          Say("用户密码修改失败。", MB_ICONERROR);
        }
      }
      if (chkProtect->isChecked()) {
        // A failed password change has cleared its boxes while chkPswd stays checked, so this
        // second check refuses and the protection data is not sent. After a success the boxes are
        // still filled and it passes.
        if (!ValidatePage()) return;
        lastOk = ChangeProtection();
        if (lastOk) {
          Say("密码保护资料已经修改成功。", MB_ICONINFORMATION);
        } else {
          for (QLineEdit* e : {edtQuestion, edtAnswer, edtNewQuestion, edtNewAnswer}) e->clear();
          Say("密码保护资料修改失败。", MB_ICONERROR);
        }
      }
      if (lastOk) close();
      return;
    }
    case 2:
      SaveSystemSettings();
      Say("系统设置成功。", MB_ICONINFORMATION);
      close();
      return;
  }
}

// Saves like OK but leaves the window open. On page 1 the two sections are independent:
// ValidatePage is not called, and a failed password change does not hold back the protection
// change. Page 2 saves without a message.
void TfrmUserConfig::btnApplyClick() {
  switch (FPage) {
    case 0:
      SaveUserInfo() ? Say("用户资料已经修改成功", MB_ICONINFORMATION)
                     : Say("用户资料修改失败", MB_ICONERROR);
      return;
    case 1:
      if (chkPswd->isChecked()) {
        if (ChangePassword()) {
          Say("用户密码已经修改成功", MB_ICONINFORMATION);
        } else {
          for (QLineEdit* e : {edtOldPswd, edtPassword, edtPasswordConfirm}) e->clear();
          Say("用户密码修改失败", MB_ICONERROR);
        }
      }
      if (chkProtect->isChecked()) {
        if (ChangeProtection()) {
          Say("密码保护资料已经修改成功", MB_ICONINFORMATION);
        } else {
          for (QLineEdit* e : {edtQuestion, edtAnswer, edtNewQuestion, edtNewAnswer}) e->clear();
          Say("密码保护资料修改失败", MB_ICONERROR);
        }
      }
      return;
    case 2:
      SaveSystemSettings();
      return;
  }
}
