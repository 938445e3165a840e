#include "freshet/MessageDialog.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#ifdef FRESHET_HAVE_QT
#include <QApplication>
#include <QMessageBox>
#endif

namespace freshet {
namespace {

// The toolkit ends the process when it cannot reach the display, so look first.
bool DisplayReachable() {
  const char* display = getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(display, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace

void ShowErrorMessage(const std::string& caption, const std::string& text) {
#ifdef FRESHET_HAVE_QT
  if (DisplayReachable()) {
    static int argc = 1;
    static char name[] = "Freshet";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
      setenv("QT_QPA_PLATFORM", "xcb", 0);
      new QApplication(argc, argv);  // lives until the process ends
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
    return;
  }
#else
  (void)DisplayReachable;
#endif
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace freshet
