// Draws the reader's icon at build time into the file named on the command line, so that the
// desktop's shortcuts show the picture the reader's windows and tray show.
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>

#include "nuvel/reader/reader_icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_reader_icon <file.png>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QPixmap pixmap = ReaderIcon(true).pixmap(64, 64);
  if (pixmap.isNull() || !pixmap.save(QString::fromLocal8Bit(argv[1]), "PNG")) {  // native path: from argv
    std::fprintf(stderr, "make_reader_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
