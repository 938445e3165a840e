/*
 * Asks for a file through Qt's static dialogs, converting the program's filter text to Qt's form
 * on the way in and the answer to an optional path on the way out.
 */
#include "nuvel/publishing/forms/file_chooser.h"

#include <QFileDialog>

// Splits at the first bar: in "Pages|*.pdf" it is at index 5, which gives "Pages (*.pdf)". A text
// without a bar is passed on unchanged.
std::string QtFileFilter(const std::string& filter) {
  const auto bar = filter.find('|');
  if (bar == std::string::npos) return filter;
  return filter.substr(0, bar) + " (" + filter.substr(bar + 1) + ")";
}

namespace {

std::optional<std::string> Chosen(const QString& path) {
  // Qt returns an empty string when the dialog is cancelled; callers see that as no value.
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

}  // namespace

std::optional<std::string> TQtFileChooser::OpenFile(const std::string& title, const std::string& filter,
                                                    const std::string& folder) {
  return Chosen(QFileDialog::getOpenFileName(nullptr, QString::fromStdString(title),
                                             QString::fromStdString(folder),
                                             QString::fromStdString(QtFileFilter(filter))));
}

// The name comes back as the dialog gives it; SaveCurrent, for one, adds a lacking extension
// itself.
std::optional<std::string> TQtFileChooser::SaveFile(const std::string& title, const std::string& filter,
                                                    const std::string& folder) {
  return Chosen(QFileDialog::getSaveFileName(nullptr, QString::fromStdString(title),
                                             QString::fromStdString(folder),
                                             QString::fromStdString(QtFileFilter(filter))));
}
