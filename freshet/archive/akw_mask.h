#pragma once
// File selection masks: '*' and '?' wildcards, letters compared without case, '\' and '.'
// ordinary characters (so '*' spans folders).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace akw {

struct TMaskItem {
  bool Star = false;     // a '*' stood before this item
  bool AnyChar = false;  // '?' (else a literal)
  char Ch = 0;           // literal, upper-cased for 'a'..'z'; 0 for the terminating item
  // Room for a character set; the compiler never makes one.
  bool IsSet = false;
  bool Negated = false;
  std::string Set;
};

class TInternalMask {
 public:
  void Compile(const std::string& mask);
  bool Matches(const std::string& name) const;

  std::vector<TMaskItem> Items;
  bool EndsWithDot = false;

 private:
  bool MatchCore(const std::string& name) const;
};

bool MatchMask(const std::string& name, const std::string& mask);

// The selection test of an entry name. fileSpec may be changed: a dotless mask that failed
// its first match is stored back with a '.' appended.
bool IsSelected(const std::string& name, std::vector<std::string>& fileSpec, bool recurseDirs,
                const std::vector<std::string>& excludeSpec,
                const std::function<void(const std::string&)>& onExcluded);

// Equal texts, ASCII letters compared without case (as names and masks are compared).
bool EqualsNoCase(const std::string& a, const std::string& b);

// Directory part of a name: up to the last '\', '/' or ':' with a trailing '\' added when
// not empty; a three-character root such as "C:\" is kept whole.
std::string MaskDirPart(const std::string& name);

}  // namespace akw
