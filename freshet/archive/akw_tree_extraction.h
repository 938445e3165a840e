#pragma once
// How the update applier unpacks an archive, shared with the tests and the benchmark that
// measure the same path.
#include <string>

#include "freshet/archive/akw_unzip.h"

namespace akw {

// The whole stored tree with its folders into `dir`, every entry, overwriting without asking;
// entry dates kept, attributes not, OEM names translated.
inline void SetWholeTreeExtraction(TUnZip& z, const std::string& dir) {
  z.SetExtractDir(dir);
  z.UseStoredDirs = true;
  z.DateAttribute = daFileDate;
  z.ConfirmOverwrites = false;
  z.OverwriteMode = omOverwrite;
  z.RestoreFileAttr = false;
  z.CreateStoredDirs = true;
  z.TranslateOemChar = true;
  z.RecurseDirs = true;
  z.FileSpec = {"*.*"};
}

}  // namespace akw
