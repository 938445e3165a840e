#include "freshet/archive/akw_mask.h"

#include <algorithm>

namespace akw {

namespace {

char Up(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

std::string FilePart(const std::string& name) {
  size_t p = name.find_last_of("\\/:");
  return p == std::string::npos ? name : name.substr(p + 1);
}

}  // namespace

void TInternalMask::Compile(const std::string& mask) {
  Items.clear();
  bool star = false;
  for (char c : mask) {
    if (c == '*') {
      star = true;
      continue;
    }
    if (c == '?' && star) continue;  // "*?" is the same as "*"
    TMaskItem it;
    it.Star = star;
    it.AnyChar = c == '?';
    it.Ch = it.AnyChar ? 0 : Up(c);
    Items.push_back(it);
    star = false;
  }
  TMaskItem end;
  end.Star = star;
  Items.push_back(end);
  EndsWithDot = !mask.empty() && mask.back() == '.';
}

bool TInternalMask::Matches(const std::string& name) const {
  if (EndsWithDot && name.find('.') == std::string::npos) return MatchCore(name + ".");
  return MatchCore(name);
}

// Every starred item is a literal (a '?' after a star is dropped) or the end, so a star
// matches any run of characters, and retrying only from the latest star gives the same
// verdict as backtracking through all of them, without a limit on the number of stars and
// in time proportional to name length times item count.
bool TInternalMask::MatchCore(const std::string& name) const {
  const size_t n = name.size();
  size_t pos = 0, item = 0;
  bool haveStar = false;
  size_t starItem = 0, starPos = 0;
  for (;;) {
    const TMaskItem& it = Items[item];
    if (it.Star) {
      while (pos < n && Up(name[pos]) != it.Ch) ++pos;
      if (pos < n) {
        haveStar = true;
        starItem = item;
        starPos = pos + 1;
      }
    }
    bool ok;
    if (it.AnyChar)
      ok = pos < n;
    else if (it.Ch == 0)
      ok = pos == n;
    else
      ok = pos < n && Up(name[pos]) == it.Ch;
    if (ok) {
      if (item + 1 == Items.size()) return true;
      ++item;
      ++pos;
      continue;
    }
    if (!haveStar) return false;
    item = starItem;
    pos = starPos;
    haveStar = false;  // the star's search sets it again when there is a further candidate
  }
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Up(a[i]) != Up(b[i])) return false;
  return true;
}

bool MatchMask(const std::string& name, const std::string& mask) {
  TInternalMask m;
  m.Compile(mask);
  return m.Matches(name);
}

std::string MaskDirPart(const std::string& name) {
  size_t p = name.find_last_of("\\/:");
  if (p == std::string::npos) return "";
  std::string d = name.substr(0, p);
  if (name[p] == ':' || (name[p] == '\\' && d.size() == 2 && d[1] == ':')) d = name.substr(0, p + 1);
  if (!d.empty() && d.back() != '\\') d.push_back('\\');
  return d;
}

bool IsSelected(const std::string& name, std::vector<std::string>& fileSpec, bool recurseDirs,
                const std::vector<std::string>& excludeSpec,
                const std::function<void(const std::string&)>& onExcluded) {
  std::string cand = name;
  for (std::string& spec : fileSpec) {
    if (spec.empty()) continue;
    for (const std::string& ex : excludeSpec) {
      if (!ex.empty() && MatchMask(cand, ex)) {
        if (onExcluded) onExcluded(cand);
        return false;
      }
    }
    if (EqualsNoCase(spec, name)) return true;
    cand = name;
    const std::string specDir = MaskDirPart(spec);
    if (!recurseDirs) {
      if (!EqualsNoCase(MaskDirPart(name), specDir)) continue;
    } else if (specDir.empty()) {
      cand = FilePart(name);
    }
    if (MatchMask(cand, spec)) return true;
    if (cand.find('.') == std::string::npos) cand.push_back('.');
    if (spec.find('.') == std::string::npos) spec.push_back('.');
    if (MatchMask(cand, spec)) return true;
  }
  return false;
}

}  // namespace akw
