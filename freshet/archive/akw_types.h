#pragma once
// Enumerations, header sets, error codes and the raised exception of the Arkwend library.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace akw {

// Ordinals are stored and compared; keep the order.
enum TArcType : uint8_t {
  atNA,
  atUnsupported,
  atFileOpenErr,
  atUnknown,
  atAce,
  atAceExe,
  atArc,
  atArcExe,
  atArj,
  atArjExe,
  atBh,
  atBhExe,
  atCab,
  atCabExe,
  atGZip,
  atHA,
  atJar,
  atJarExe,
  atLha,
  atLhaExe,
  atLzh,
  atLzhExe,
  atMsGZ,
  atPak,
  atPakExe,
  atRar,
  atRarExe,
  atTar,
  atTarGZip,
  atUUE,
  atZip,
  atZipExe,
  atZipDS,
  atZipMV,
  atZoo
};

// The first four values say "not an archive this library handles".
inline bool IsRecognised(TArcType t) { return t > atUnknown; }
inline bool IsZipFamily(TArcType t) {
  return t == atJar || t == atJarExe || t == atZip || t == atZipExe || t == atZipDS || t == atZipMV;
}
inline bool IsZipSet(TArcType t) { return t == atZipDS || t == atZipMV; }
const char* ArcTypeName(TArcType t);

enum THeaderType : uint8_t { htLocal, htCentral, htEnding, htLocator, htEnding64, htNone };

// A set of THeaderType kept as a byte: htLocal 1, htCentral 2, htEnding 4, htLocator 8, htEnding64 16.
struct THeaderTypeState {
  uint8_t bits = 0;
  constexpr THeaderTypeState() = default;
  constexpr explicit THeaderTypeState(uint8_t b) : bits(b) {}
  constexpr THeaderTypeState(std::initializer_list<THeaderType> l) {
    for (THeaderType h : l) bits |= Bit(h);
  }
  static constexpr uint8_t Bit(THeaderType h) { return h == htNone ? 0 : uint8_t(1u << h); }
  constexpr bool Has(THeaderType h) const { return (bits & Bit(h)) != 0; }
  constexpr void Add(THeaderType h) { bits |= Bit(h); }
  constexpr bool Empty() const { return bits == 0; }
  constexpr bool operator==(const THeaderTypeState&) const = default;
};

enum TOverwriteMode : uint8_t { omOverwrite, omSkip };
enum TDateAttribute : uint8_t { daFileDate, daSysDate, daMaxFileDate };
enum TCpuType : uint8_t { cptAuto, cpt80286, cpt80386, cpt80486 };

// Error codes: each is also the id of its message text.
enum TAkwError : int {
  errBadLocalOffset = 25115,     // "Bad offset to local header"
  errBadBlock = 25116,           // "Bad block"
  errDamagedArchive = 25117,     // "Archive is damaged"
  errWriteFile = 25136,          // "Error writing to file"
  errCloseFile = 25138,          // "Error closing file"
  errCrcCheck = 25151,           // "File fails CRC check"
  errDiskFull = 25160,           // "Disk full"
  errNotAccessible = 25170,      // "is not accessible"
  errWriteProtected = 25171,     // "disk is write protected"
  errFileNotFound = 25192,       // "File not found"
  errOpenFile = 25235,           // "Error opening file"
  errEventMissing = 25270,       // "Required event not assigned"
  errStackOverflow = 25305,      // "Stack overflow"
  errUnsupportedMethod = 25326,  // "Unsupported compression method"
  errUserCanceled = 25443,       // "User canceled"
  errInvalidPassword = 26517,    // "Invalid password"
};

// The message text of a code; an empty text for codes the library does not know.
const char* AkwErrorText(int code);

// The one exception class the library raises (see TZipCommon::RaiseArchiveError).
class E_RAISE : public std::runtime_error {
 public:
  explicit E_RAISE(int code) : std::runtime_error(AkwErrorText(code)), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

}  // namespace akw
