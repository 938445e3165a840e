/*
 * Fills a form from a publish template and writes the form back to an .ept file. LoadTemplate
 * reads into template_ and notes the file name; showing the window then copies template_ into the
 * fields, so a load has to come before the show. Saving runs the other way: the text is checked, a
 * fresh template is built from the fields, and it replaces template_ only once the file is
 * written. editing_ decides whether a save asks for a name or reuses fileName_.
 */
#include "nuvel/publishing/forms/template_editor.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <filesystem>

#include "nuvel/publishing/forms/content_mgr_control.h"
#include "nuvel/publishing/publish_paths.h"
#include "nuvel/publishing/xml_text.h"
#include "nuvel/widgets/password_edit.h"
#include "nuvel/widgets/shell_link.h"
#include "platform/codepage.h"

using publishing::MessageIcon;

TfrmTempate::TfrmTempate(publishing::TPublishHost& host, TFileChooser& chooser, QWidget* parent)
    : TPublishDialogFrame(parent), host_(host), chooser_(chooser) {
  setWindowTitle("模板管理　");
  setFixedSize(642, 544);
  closeButton = AddTitleStrip("模板管理");

  auto* body = new QWidget(this);
  body->setGeometry(16, 30, 610, 500);
  auto* grid = new QGridLayout(body);
  // Lays out a label and its field as a pair: column 0 takes grid columns 0 and 1, column 1 takes
  // 2 and 3. Row 1 has no second pair because the folder button sits in grid column 2.
  auto edit = [&](const char* label, int row, int column) {
    auto* e = new QLineEdit(body);
    grid->addWidget(new QLabel(label, body), row, column * 2);
    grid->addWidget(e, row, column * 2 + 1);
    return e;
  };
  edtTemplateName = edit("模板名称：", 0, 0);
  edtPaperName = edit("报刊名称：", 0, 1);
  edtLocalDir = edit("本地文件路径：", 1, 0);
  btnSelDir = new QPushButton("...", body);
  btnSelDir->setFixedWidth(28);
  grid->addWidget(btnSelDir, 1, 2);
  edtCompanyID = edit("报刊单位ID：", 2, 0);
  edtPaperID = edit("报刊ID：", 2, 1);
  edtPublishE164Name = edit("发布人用户名：", 3, 0);
  edtPassword = edit("密码：", 3, 1);
  ShowPasswordAsStars(edtPassword);
  edtPDFAddr = edit("内容服务器URL：", 4, 0);
  edtPDFAddr->setText("morvextp://");
  edtAdverUrlHead = edit("广告存放URL：", 4, 1);
  edtContentServerLoginName = edit("内容服务器登录名：", 5, 0);
  edtContentServerLoginPsw = edit("登录密码：", 5, 1);
  cbxRule = new QComboBox(body);
  cbxRule->addItem("以发布日期建立不同的目录");
  grid->addWidget(new QLabel("版面子地址规则：", body), 6, 0);
  grid->addWidget(cbxRule, 6, 1);
  cbxMainType = new QComboBox(body);
  // The order is part of the file format: the entry's index plus one is saved as strMainType, so
  // the first entry is "1" and the third "3".
  cbxMainType->addItems({"报纸", "杂志", "书"});
  grid->addWidget(new QLabel("类型：", body), 6, 2);
  grid->addWidget(cbxMainType, 6, 3);
  lstBakHost = new TMorvexListView(body);
  lstBakHost->setColumnCount(3);
  lstBakHost->setHeaderLabels({"PdfAddr", "PutUserName", "PutPassword"});
  grid->addWidget(lstBakHost, 7, 0, 1, 4);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnSave = new QPushButton("保存", body);
  btnClose = new QPushButton("关闭", body);
  buttons->addWidget(btnSave);
  buttons->addWidget(btnClose);
  grid->addLayout(buttons, 8, 0, 1, 4);

  // The result is dropped here, so the dialog stays open after a save, whether it worked or not.
  connect(btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnSelDir, &QPushButton::clicked, this, [this] { btnSelDirClick(); });
}

void TfrmTempate::btnSelDirClick() {
  // The kit's folders are in the system code page, the field and the caption Qt's text.
  std::string dir = plat::Utf8ToGbkLossy(edtLocalDir->text().toStdString());
  // dir goes in as the starting folder and comes back as the chosen one; when the call returns
  // false the field keeps its text.
  if (BrowseForFolder(this, QStringLiteral("选择报刊本地路径："), "", &dir))
    edtLocalDir->setText(QString::fromStdString(plat::GbkToUtf8Lossy(dir)));
}

// Only a successful load sets editing_ and fileName_, so after a failed one the editor still
// treats its template as it did before. The user gets a short message; the parser's details for a
// damaged file go to the log.
bool TfrmTempate::LoadTemplate(const std::string& nativePath) {
  std::string error;
  switch (template_.LoadFromFile(nativePath, error)) {
    case publishing::TContentTemplate::LoadResult::Ok:
      break;
    case publishing::TContentTemplate::LoadResult::Missing:
      host_.MessageBox("文件不存在", MessageIcon::Error);
      return false;
    case publishing::TContentTemplate::LoadResult::Corrupt:
      host_.WriteLog("template " + nativePath + ": " + error);
      host_.MessageBox("文件己损坏", MessageIcon::Error);
      return false;
  }
  editing_ = true;
  fileName_ = nativePath;
  return true;
}

void TfrmTempate::showEvent(QShowEvent* event) {
  // Runs on every show, so text set in the fields before the window is shown is replaced by what
  // template_ holds.
  ShowTemplate();
  TPublishDialogFrame::showEvent(event);
}

void TfrmTempate::ShowTemplate() {
  const auto& t = template_;
  auto text = [](const std::string& s) { return QString::fromStdString(s); };
  edtTemplateName->setText(text(t.TemplateName));
  edtLocalDir->setText(text(t.LocalDir));
  edtPaperName->setText(text(t.PaperName));
  edtCompanyID->setText(QString::number(t.CompanyID));
  edtPaperID->setText(QString::number(t.PaperID));
  edtPublishE164Name->setText(text(t.E164Name));
  edtPassword->setText(text(t.Password));
  edtPDFAddr->setText(text(t.PdfAddr));
  edtAdverUrlHead->setText(text(t.strAdverURLHead));
  edtContentServerLoginName->setText(text(t.PutContentUserName));
  edtContentServerLoginPsw->setText(text(t.PutPassword));
  // A rule beyond the list falls back to the first entry.
  cbxRule->setCurrentIndex(t.eRule < cbxRule->count() ? t.eRule : 0);
  int32_t kind = 0;
  // The inverse of the save's index plus one: "2" selects index 1, while "7" or text that is no
  // number selects index 0.
  cbxMainType->setCurrentIndex(
      publishing::ParseInt32(t.strMainType, kind) && kind >= 1 && kind <= 3 ? kind - 1 : 0);
  lstBakHost->clear();
  for (const auto& h : t.BakHosts)
    lstBakHost->addTopLevelItem(
        new QTreeWidgetItem(QStringList{text(h.PdfAddr), text(h.PutUserName), text(h.PutPassword)}));
}

bool TfrmTempate::ValidateInput() {
  auto s = [](const QLineEdit* e) { return e->text().toStdString(); };
  // The values are matched by position and are all strings, so swapping two of them would still
  // compile but check the wrong field.
  const publishing::TTemplateInput input{s(edtTemplateName), s(edtLocalDir),        s(edtCompanyID),
                                         s(edtPaperID),      s(edtPublishE164Name), s(edtPassword),
                                         s(edtPDFAddr),      s(edtAdverUrlHead)};
  const publishing::TInputCheck check = publishing::ValidateTemplateInput(input);
  if (check.failed == 0) return true;
  host_.MessageBox(check.message, MessageIcon::Information, publishing::kContentManagerCaption);
  // check.failed counts from 1 and picks the field to focus, so this array must follow the
  // numbering of the checks. The content address appears three times because checks 7, 8 and 10
  // lead to it; a failed 3 focuses fields[2], the company ID.
  QLineEdit* const fields[] = {edtTemplateName,    edtLocalDir, edtCompanyID, edtPaperID,
                               edtPublishE164Name, edtPassword, edtPDFAddr,   edtPDFAddr,
                               edtAdverUrlHead,    edtPDFAddr};
  fields[check.failed - 1]->setFocus();
  return false;
}

bool TfrmTempate::btnSaveClick() {
  if (!ValidateInput()) return false;
  std::string path = fileName_;
  if (!editing_) {
    const std::string folder = TContentMgrControl::ProgramSubfolder("Template");
    std::error_code ec;
    // The error code keeps a failure from throwing; the file dialog is opened either way.
    std::filesystem::create_directories(folder, ec);  // native path
    const auto chosen = chooser_.SaveFile("", "Morvex模板文件(*.ept)|*.ept", folder);
    if (!chosen) return false;
    path = *chosen;
  }
  // Built apart from template_, so each early return below leaves the loaded template untouched.
  publishing::TContentTemplate t;
  auto s = [](const QLineEdit* e) { return e->text().toStdString(); };
  t.TemplateName = s(edtTemplateName);
  t.LocalDir = s(edtLocalDir);
  t.PaperName = s(edtPaperName);
  // This is where the ID must prove to be a number: "12x" gets through ValidateInput and is
  // refused here, while blanks around the digits are trimmed. For a new template the file name has
  // already been asked for by then.
  if (!publishing::ParseInt32(edtCompanyID->text().trimmed().toStdString(), t.CompanyID)) {
    host_.MessageBox("报刊单位ID不正确!", MessageIcon::Information);
    return false;
  }
  if (!publishing::ParseInt32(edtPaperID->text().trimmed().toStdString(), t.PaperID)) {
    host_.MessageBox("报刊ID不正确!", MessageIcon::Information);
    return false;
  }
  t.E164Name = s(edtPublishE164Name);
  t.Password = s(edtPassword);
  t.PdfAddr = s(edtPDFAddr);
  t.strAdverURLHead = s(edtAdverUrlHead);
  t.PutContentUserName = s(edtContentServerLoginName);
  t.PutPassword = s(edtContentServerLoginPsw);
  // With nothing selected the index is -1, which the cast would turn into 255; the lower bound
  // makes it 0.
  t.eRule = static_cast<uint8_t>(std::max(0, cbxRule->currentIndex()));
  t.strMainType = std::to_string(cbxMainType->currentIndex() + 1);
  // Rows beyond kMaxBakHosts are not written to the file.
  for (int i = 0; i < lstBakHost->topLevelItemCount() && t.BakHosts.size() < publishing::kMaxBakHosts; ++i) {
    const QTreeWidgetItem* row = lstBakHost->topLevelItem(i);
    t.BakHosts.push_back(
        {row->text(0).toStdString(), row->text(1).toStdString(), row->text(2).toStdString()});
  }
  // The editor has no field for the paper's URL: an edited template keeps the one it had.
  t.strPaperURL = editing_ ? template_.strPaperURL : std::string();
  // Tested as the extension: "a.ept.bak" is no template file name.
  if (!publishing::HasExtension(path, ".ept")) path += ".ept";
  std::string error;
  // When writing fails, editing_ and fileName_ stay as they were, so a new template asks for a
  // name again on the next try.
  if (!t.SaveToFile(path, error)) {
    host_.WriteLog("template " + path + ": " + error);
    host_.MessageBox("模板保存失败", MessageIcon::Error);
    return false;
  }
  // From here on the editor works on the saved file: the next save writes to the same path without
  // asking.
  template_ = std::move(t);
  fileName_ = path;
  editing_ = true;
  host_.MessageBox("模板保存成功！", MessageIcon::Information, publishing::kTemplateManagerCaption);
  return true;
}
