#pragma once
// The reader's icons, drawn rather than shipped: a folded page with the reader's initial.
#include <QIcon>
#include <QVector>

// The online icon as the build draws it into the program folder, for the desktop's shortcuts.
inline constexpr char kReaderIconFile[] = "Nuvel.png";

// Blue when online, grey before a login (or after it is lost).
QIcon ReaderIcon(bool online);
// The tray's icon list: 0 while logging in or offline, 1 online; the animation alternates them.
QVector<QIcon> ReaderTrayIcons();
