#include "nuvel/widgets/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool InstallQtChineseTranslations() {
  static const bool installed = [] {
    if (!QCoreApplication::instance()) return false;
    // Lives as long as the application, which keeps only a pointer to it.
    static QTranslator translator;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator.load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_", folder)) return false;
    return QCoreApplication::installTranslator(&translator);
  }();
  return installed;
}
