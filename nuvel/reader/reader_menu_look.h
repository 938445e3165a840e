#pragma once
// The main window's menu look: the flat menus with the reader's side-bar picture, in the
// system's colours and the 12-pixel 宋体 of the reader's texts.
#include <QImage>
#include <QPalette>

class QObject;
class TXPBarMenu;

// The side bar's picture, drawn rather than shipped: a blue strip whose lower end carries the
// reader's name reading upwards (a bar lower than the picture shows its lower end).
QImage ReaderMenuBarBitmap();
// The look as the main window keeps it, its colours derived from `system`; owned by `owner`.
TXPBarMenu* CreateReaderMenuLook(QObject* owner, const QPalette& system);
