#pragma once
// Paths as the user reads them. The settings keep folder texts in GBK and may hold them in the
// Windows form ("…\pdf\"); on screen a path is written as the platform writes it.
#include <QString>
#include <string>

// `path` (GBK, either form) with '/' separators, the names' case as on disk, and no trailing
// separator (except for the root).
QString ShownPath(const std::string& path);
