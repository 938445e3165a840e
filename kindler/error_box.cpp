/*
 * Logs the text first, then shows it in a modal Qt box that blocks until it is closed, unless the
 * environment offers no desktop.
 */
#include "kindler/error_box.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>

#include "kindler/kindler_log.h"

namespace kindler {

void ShowErrorBox(const char* text, const char* caption) {
  KindlerLog("%s: %s", caption, text);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  bool desktop = (display && *display) || (wayland && *wayland);
  // An empty variable counts as unset, and on the offscreen platform nobody could see or close the
  // box.
  if (!desktop || (platform && std::string_view(platform) == "offscreen")) return;
  int argc = 1;
  char name[] = "Kindler";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMessageBox::critical(nullptr, QString::fromUtf8(caption), QString::fromUtf8(text));
}

}  // namespace kindler
