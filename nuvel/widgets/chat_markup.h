#pragma once
// The chat markup: "<text@value>" tokens inside a line. A token is the text between the
// first "<", the first "@" and the first ">" of the line as it stands after the tokens
// before it were reduced; scanning stops at the first step where the three are missing or
// out of order. A token whose text is "i" (either case) is a picture named by its value;
// any other is a link showing its text. Reducing a token leaves its text in the line; a
// picture whose value is not all digits leaves nothing (its picture takes that place).
//
// One linear pass gives what the repeated first-occurrence rule gives. Characters are
// UTF-16 units, as the document counts them ("@" may be a GBK trail byte, never a UTF-16
// unit of another character).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text and value of a token are kept to this many characters.
inline constexpr size_t kMarkupFieldChars = 100;

struct TMarkupToken {
  bool picture = false;
  // The link's id from an all-digit value that fits 32 bits; none: the control's counter.
  std::optional<int32_t> id;
  std::u16string text;   // at most kMarkupFieldChars
  std::u16string value;  // at most kMarkupFieldChars
  // Index in the plain line of the token's first text character (for a picture that takes
  // no character: of the character it goes in front of).
  size_t lineIndex = 0;
  // The plain line holds the token's text (a link, or "<i@123>" whose "i" stays).
  bool inLine = true;
};

struct TMarkupScan {
  std::u16string line;
  std::vector<TMarkupToken> tokens;
};

TMarkupScan ScanMarkup(std::u16string_view text);

// True when every character is 0-9; true for an empty text.
bool IsAllDigits(const std::u16string& text);
