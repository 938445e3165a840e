/*
 * Shows the proxy settings for editing and writes them back to the settings file. The constructor
 * builds the controls and then fills them from the file; OK validates, saves and accepts, while
 * Cancel and the caption's close button reject without writing. The combo's position and the
 * stored proxy type are numbered differently, so both directions go through the two mapping
 * functions. Position 0 means no proxy: it disables the other fields, skips their validation and
 * saves them blank.
 */
#include "nuvel/reader/proxy_config.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "nuvel/reader/settings.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/password_edit.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
// The settings file keeps its texts in GBK while the edits hold Unicode, so values are converted
// on loading and again on saving.
QString FromGbk(const std::string& gbk) { return QString::fromStdString(plat::GbkToUtf8Lossy(gbk)); }
std::string ToGbk(const QString& text) { return plat::Utf8ToGbkLossy(text.toStdString()); }

// A line break in a value would start a new line, and a key, of the settings file.
bool HasControlCharacter(const QString& text) {
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  return false;
}

void Say(QWidget* owner, const char* text) {
  ShowMessageBox(owner, Q(text), Q("网络设置"), MB_OK | MB_ICONINFORMATION);
}

QLabel* Label(QWidget* parent, const char* text, int x, int y) {
  auto* label = new QLabel(Q(text), parent);
  label->setGeometry(x, y, 40, 20);
  return label;
}

QLineEdit* Edit(QWidget* parent, int x, int y, int w) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(x, y, w, 20);
  return edit;
}

}  // namespace

// Stored types run from 0 to 4 but the combo has four items, so types 1 and 2 share item 1, 3
// becomes item 2 and 4 becomes item 3. Anything outside the range shows as no proxy.
int ProxyItemOfType(int storedType) {
  if (storedType < 0 || storedType > 4) return 0;
  return storedType > 1 ? storedType - 1 : storedType;
}

// The inverse, except that type 2 is never produced: items 0, 1, 2 and 3 give 0, 1, 3 and 4. A
// file holding 2 is therefore rewritten with 1 on OK.
int ProxyTypeOfItem(int item) { return item > 1 ? item + 1 : item; }

TfrmProxyConfig::TfrmProxyConfig(QWidget* owner, std::string fileName)
    : QDialog(owner),
      fileName_(fileName.empty() ? plat::GetProgramDir() + kSettingsFileName : std::move(fileName)) {
  SetUpSkinnedWindow(this, Q("网络设置"), 318, 167);
  frame = new TCaptionStripFrame(this, Q("网络设置"), TDragRuleKind::FixedRectangle);
  // Drops whatever the frame connected from its close button to this dialog, so that a click does
  // nothing but reject.
  QObject::disconnect(frame->btnClose, nullptr, this, nullptr);
  connect(frame->btnClose, &QAbstractButton::clicked, this, &QDialog::reject);

  lblProxyType = Label(this, "类型：", 24, 36);
  cbbProxyType = new QComboBox(this);
  cbbProxyType->setGeometry(66, 36, 226, 20);
  cbbProxyType->addItems({Q("不使用代理"), Q("SOCK4代理"), Q("SOCK5代理"), Q("HTTP代理")});
  lblServer = Label(this, "地址：", 24, 64);
  edtServer = Edit(this, 66, 64, 120);
  lblPort = Label(this, "端口：", 196, 64);
  edtPort = Edit(this, 236, 64, 56);
  lblUserName = Label(this, "用户：", 24, 92);
  edtUserName = Edit(this, 66, 92, 80);
  lblPassword = Label(this, "密码：", 156, 92);
  edtPswd = Edit(this, 196, 92, 96);
  ShowPasswordAsStars(edtPswd);
  setTabOrder(cbbProxyType, edtServer);
  setTabOrder(edtServer, edtPort);
  setTabOrder(edtPort, edtUserName);
  setTabOrder(edtUserName, edtPswd);
  btnOK = SkinDialogButton(this, Q("确定"), 64, 24);
  btnOK->move(150, 124);
  btnCancel = SkinDialogButton(this, Q("取消"), 64, 24);
  btnCancel->move(226, 124);
  connect(btnOK, &QAbstractButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(cbbProxyType, &QComboBox::currentIndexChanged, this, [this] { cbbProxyTypeChange(); });
  // Comes last because it writes to the controls created above.
  LoadProxySettings();
}

void TfrmProxyConfig::LoadProxySettings() {
  TProxyIni ini;
  ini.Load(fileName_);
  const int item = ProxyItemOfType(ini.ProxyType);
  cbbProxyType->setCurrentIndex(item);
  if (item != 0) {
    edtServer->setText(FromGbk(ini.ProxyServer));
    edtPort->setText(QString::number(ini.ProxyPort));
    edtUserName->setText(FromGbk(ini.ProxyUserName));
    edtPswd->setText(FromGbk(ini.ProxyPsw));
  } else {
    edtServer->clear();
    // The file's values are not shown when no proxy is in use, even if it still holds some.
    edtPort->setText(QStringLiteral("0"));
    edtUserName->clear();
    edtPswd->clear();
  }
  // Called directly because setCurrentIndex emits no signal when the index stays the same: a fresh
  // combo already stands at 0, and the fields would otherwise remain enabled.
  cbbProxyTypeChange();
}

void TfrmProxyConfig::cbbProxyTypeChange() {
  const bool on = cbbProxyType->currentIndex() != 0;
  for (QWidget* w : std::initializer_list<QWidget*>{lblServer, edtServer, lblPort, edtPort, lblUserName,
                                                    edtUserName, lblPassword, edtPswd})
    w->setEnabled(on);
}

// Stops at the first problem with a message box. The values are judged as text in the edits,
// before any conversion to GBK.
bool TfrmProxyConfig::ValidateProxyInput() {
  if (cbbProxyType->currentIndex() == 0) return true;
  const QString address = edtServer->text().trimmed();
  if (address.isEmpty() || HasControlCharacter(address) || HasControlCharacter(edtUserName->text()) ||
      HasControlCharacter(edtPswd->text())) {
    Say(this, "代理服务器地址不能为空");
    return false;
  }
  const std::string port = edtPort->text().trimmed().toStdString();
  // The fallback of -1 lies outside the port range, so text that is not a number fails the same
  // test as 0 or 65536.
  const int32_t value = ParseSettingsInt(port, -1);
  if (port.empty() || value < 1 || value > 65535) {
    Say(this, "代理服务器的端口地址不能为空，只能为数字");
    return false;
  }
  return true;
}

// Expects input that ValidateProxyInput has passed, as it checks nothing itself. Address, user and
// password are trimmed before they are stored.
void TfrmProxyConfig::SaveProxySettings() {
  TProxyIni ini;
  ini.ProxyType = ProxyTypeOfItem(cbbProxyType->currentIndex());
  if (ini.ProxyType != 0) {
    ini.ProxyServer = ToGbk(edtServer->text().trimmed());
    ini.ProxyPort = ParseSettingsInt(edtPort->text().trimmed().toStdString(), 0);
    ini.ProxyUserName = ToGbk(edtUserName->text().trimmed());
    ini.ProxyPsw = ToGbk(edtPswd->text().trimmed());
  } else {
    // Saving without a proxy erases the former server, port, user and password from the settings,
    // so choosing a proxy again means typing them anew.
    ini.ProxyServer.clear();
    ini.ProxyPort = 0;
    ini.ProxyUserName.clear();
    ini.ProxyPsw.clear();
  }
  ini.Save(fileName_);
}

void TfrmProxyConfig::btnOKClick() {
  // Refused input leaves the dialog open with the fields as typed and the file unchanged.
  if (!ValidateProxyInput()) return;
  SaveProxySettings();
  accept();
}
