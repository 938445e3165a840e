/*
 * Turns a GBK path into display text, falling back to a lossy conversion when ResolveNativePath
 * fails.
 */
#include "nuvel/widgets/shown_path.h"

#include "platform/codepage.h"
#include "platform/files.h"

QString ShownPath(const std::string& path) {
  std::string native;
  if (!plat::ResolveNativePath(path, native)) native = plat::GbkToUtf8Lossy(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return QString::fromStdString(native);
}
