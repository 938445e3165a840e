/*
 * Builds a dialog of six check boxes and a path line, and moves their values from and to a control
 * through its dispatch interface. The table below drives the layout and both transfers, which look
 * each property up by name anew and stop at the first failure, with the fields before it already
 * moved. Text crosses as GBK and is converted at this border.
 */
#include "wavelumen/prop_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "platform/codepage.h"

namespace wavelumen {

using namespace plat;

// The order matters: entries 0 to 5 share their index with checks_, and entry 6 is the path. The
// loops tell them apart by i < 6, so another switch goes before the path and moves these bounds.
const TWavelumenPropPage::Field TWavelumenPropPage::kFields[7] = {
    {202, "启动自动播放：", "AutoStart"},
    {209, "跟随窗口模式：", "VideoMode"},
    {203, "启动静音：", "Mute"},
    {206, "显示信息栏：", "ShowInfoControl"},
    {207, "显示播放控制栏：", "ShowPlayControl"},
    {208, "显示播放进度栏：", "ShowProgressControl"},
    {210, "播放文件路径：", "URL"}};

namespace {

// A null control counts as a name not found, so Load gives false and Apply DISP_E_UNKNOWNNAME.
bool Resolve(IDispatch* control, const char* name, DISPID& id) {
  const char* names[] = {name};
  return control && SUCCEEDED(control->GetIDsOfNames(names, 1, 0x409, &id));
}

}  // namespace

TWavelumenPropPage::TWavelumenPropPage(QWidget* parent) : QDialog(parent) {
  setWindowTitle("General");
  QFont font("宋体");
  font.setPointSize(9);
  setFont(font);
  auto* outer = new QVBoxLayout(this);
  auto* group = new QGroupBox(QString::fromUtf8("播放控制"), this);
  auto* form = new QFormLayout(group);
  for (int i = 0; i < 6; ++i) {
    checks_[i] = new QCheckBox(group);
    checks_[i]->setObjectName(QString::number(kFields[i].id));
    form->addRow(QString::fromUtf8(kFields[i].label), checks_[i]);
  }
  outer->addWidget(group);
  auto* pathRow = new QFormLayout;
  url_ = new QLineEdit(this);
  url_->setObjectName(QString::number(kFields[6].id));
  pathRow->addRow(QString::fromUtf8(kFields[6].label), url_);
  outer->addLayout(pathRow);
}

// Gives null for 210 as well, since the path has no check box.
QCheckBox* TWavelumenPropPage::Check(int id) const {
  for (int i = 0; i < 6; ++i) {
    if (kFields[i].id == id) return checks_[i];
  }
  return nullptr;
}

bool TWavelumenPropPage::Load(IDispatch* control) {
  for (int i = 0; i < 7; ++i) {
    DISPID id;
    if (!Resolve(control, kFields[i].property, id)) return false;
    DISPPARAMS none;
    VARIANT value;
    if (FAILED(control->Invoke(id, 0x409, DISPATCH_PROPERTYGET, none, &value))) return false;
    if (i < 6) {
      checks_[i]->setChecked(value.boolVal != VARIANT_FALSE);
    } else {
      url_->setText(QString::fromUtf8(GbkToUtf8Lossy(value.bstrVal).c_str()));
    }
  }
  return true;
}

HRESULT TWavelumenPropPage::Apply(IDispatch* control) {
  for (int i = 0; i < 7; ++i) {
    DISPID id;
    if (!Resolve(control, kFields[i].property, id)) return DISP_E_UNKNOWNNAME;
    DISPPARAMS params;
    params.args.push_back(i < 6 ? VARIANT::Bool(checks_[i]->isChecked())
                                : VARIANT::Bstr(Utf8ToGbkLossy(url_->text().toStdString())));
    if (HRESULT hr = control->Invoke(id, 0x409, DISPATCH_PROPERTYPUT, params, nullptr); FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace wavelumen
