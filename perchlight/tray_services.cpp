#include "perchlight/tray_services.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {
namespace {

QString FromGbk(const std::string& gbk) { return QString::fromStdString(plat::GbkToUtf8Lossy(gbk)); }

}  // namespace

bool WorkerServices::OnWindowThread(std::function<void()> call) {
  bool ran = false;
  ModalCall c{[&] {
    call();
    ran = true;
  }};
  plat::SendMessage(window_, kMsgModal, 0, reinterpret_cast<plat::LPARAM>(&c));
  return ran;
}

SaveChoice WorkerServices::AskSavePath(const std::string& folder, const std::string& name,
                                       const std::string& pattern) {
  SaveChoice choice;
  OnWindowThread([&] { choice = RunSaveDialog(folder, name, pattern); });
  return choice;
}

bool WorkerServices::AskYesNo(const std::string& text, const std::string& caption) {
  bool yes = false;
  OnWindowThread([&] {
    yes = QMessageBox::question(nullptr, FromGbk(caption), FromGbk(text), QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
  });
  return yes;
}

void WorkerServices::ShowMessage(const std::string& text, const std::string& caption) {
  OnWindowThread([&] { QMessageBox::information(nullptr, FromGbk(caption), FromGbk(text)); });
}

bool WorkerServices::SetClipboardText(const std::string& text) {
  bool done = false;
  OnWindowThread([&] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->setText(FromGbk(text));
    done = true;
  });
  return done;
}

SaveChoice RunSaveDialog(const std::string& folder, const std::string& name, const std::string& pattern) {
  SaveChoice choice;
  std::string nativeFolder;
  if (!plat::ResolveNativePath(folder, nativeFolder)) nativeFolder.clear();
  QFileDialog dialog(nullptr, QString::fromUtf8("另存为"), QString::fromStdString(nativeFolder));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QString::fromUtf8("所有类型 (") + FromGbk(pattern) + ")");
  dialog.selectFile(FromGbk(name));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return choice;
  std::string native = dialog.selectedFiles().first().toStdString(), gbk;
  // A name the system's code page cannot write is no name for the engine.
  if (!plat::FromNativePath(native, gbk)) {
    choice.kind = SaveChoice::InvalidName;
    return choice;
  }
  choice.kind = SaveChoice::Chosen;
  choice.path = gbk;
  return choice;
}

}  // namespace perchlight
