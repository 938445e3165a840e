/*
 * Maps archive types and error codes to fixed text. E_RAISE passes its code through AkwErrorText
 * when constructed, so a new code needs a case here to carry a message.
 */
#include "freshet/archive/akw_types.h"

namespace akw {

const char* ArcTypeName(TArcType t) {
  // Indexed by ordinal, so the names must follow the order of TArcType: atZip is 30 and picks the
  // 31st entry. A type added to the enum needs its name at the same place here.
  static const char* const kNames[] = {
      "atNA",      "atUnsupported", "atFileOpenErr", "atUnknown", "atAce",   "atAceExe", "atArc",
      "atArcExe",  "atArj",         "atArjExe",      "atBh",      "atBhExe", "atCab",    "atCabExe",
      "atGZip",    "atHA",          "atJar",         "atJarExe",  "atLha",   "atLhaExe", "atLzh",
      "atLzhExe",  "atMsGZ",        "atPak",         "atPakExe",  "atRar",   "atRarExe", "atTar",
      "atTarGZip", "atUUE",         "atZip",         "atZipExe",  "atZipDS", "atZipMV",  "atZoo"};
  return t <= atZoo ? kNames[t] : "?";
}

const char* AkwErrorText(int code) {
  switch (code) {
    case errBadLocalOffset:
      return "Bad offset to local header";
    case errBadBlock:
      return "Bad block";
    case errDamagedArchive:
      return "Archive is damaged";
    case errWriteFile:
      return "Error writing to file";
    case errCloseFile:
      return "Error closing file";
    case errCrcCheck:
      return "File fails CRC check";
    case errDiskFull:
      return "Disk full";
    case errNotAccessible:
      return "is not accessible";
    case errWriteProtected:
      return "disk is write protected";
    case errFileNotFound:
      return "File not found";
    case errOpenFile:
      return "Error opening file";
    case errEventMissing:
      return "Required event not assigned";
    case errStackOverflow:
      return "Stack overflow";
    case errUnsupportedMethod:
      return "Unsupported compression method";
    case errUserCanceled:
      return "User canceled";
    case errInvalidPassword:
      return "Invalid password";
    // Empty rather than null, because std::runtime_error builds its string from this pointer.
    default:
      return "";
  }
}

}  // namespace akw
