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
    // The platform goes in as an argument: the update thread may be reading the environment.
    static int argc = 3;
    static char name[] = "Freshet";
    static char platformFlag[] = "-platform";
    static char platform[] = "xcb";
    static char* argv[] = {name, platformFlag, platform, nullptr};
    if (!QApplication::instance()) {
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
