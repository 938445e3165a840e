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
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    if (!translator.load(chinese, "qtbase", "_", folder)) return false;  // native path: Qt's own folder
    return QCoreApplication::installTranslator(&translator);
  }();
  return installed;
}
