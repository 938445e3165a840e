// File selection masks and the selection of entry names.
#include "freshet/archive/akw_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "freshet/archive/akw_base.h"

using namespace akw;

namespace {

TEST(Mask, MatchTable) {
  struct Case {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "readme", false},  // the selection retries it as "readme." (see Select)
      {"*.*", "readme.", true},   {"*.*", "a.txt", true},
      {"*.", "readme", true},     {"*.", "a.txt", false},
      {"A?C", "abc", true},       {"A?C", "ABC", true},
      {"A?C", "ac", false},       {"A?C", "abcd", false},
      {"*?", "", true},                                           // "*?" is "*": also an empty name
      {"*?", "x", true},          {"*.TXT", "dir\\a.txt", true},  // '*' spans folders
      {"a*b*c", "aXbYc", true},   {"a*b*c", "aXcYb", false},
      {"*ab", "aab", true},  // needs a retry after the first 'a'
      {"*a*a*b", "aaaaab", true}, {"*a*a*b", "aaaaa", false},
      {"?", "", false},           {"", "", true},
      {"", "x", false},           {"d[1]*", "d[1]x", true},  // brackets are plain characters
      {"é*", "é1", true},                                    // bytes beyond ASCII compare as they are
  };
  // MatchMask takes the name first and the mask second, the reverse of the table's order.
  for (const Case& c : cases) EXPECT_EQ(MatchMask(c.name, c.mask), c.match) << c.mask << " ~ " << c.name;
}

TEST(Mask, CompileDropsQuestionMarkAfterStarAndMergesStars) {
  TInternalMask m;
  // Six characters become three items: the two stars merge and the '?' behind them is dropped,
  // leaving a starred 'A'; the second '?' stands alone; the last star goes to the terminator.
  // Letters are stored in upper case.
  m.Compile("**?a?*");
  ASSERT_EQ(m.Items.size(), 3u);
  EXPECT_TRUE(m.Items[0].Star);
  EXPECT_EQ(m.Items[0].Ch, 'A');
  EXPECT_TRUE(m.Items[1].AnyChar);
  EXPECT_FALSE(m.Items[1].Star);
  EXPECT_TRUE(m.Items[2].Star);  // the terminating item takes the pending star
  EXPECT_EQ(m.Items[2].Ch, 0);
  EXPECT_FALSE(m.EndsWithDot);
  // Compiling again on the same object must replace the earlier result, including the dot flag.
  m.Compile("x.");
  EXPECT_TRUE(m.EndsWithDot);
}

// More stars than a fixed 30-point backtrack stack could hold, on names that make every star
// retry: still matched, and quickly.
TEST(Mask, ManyStarsNeedNoFixedStack) {
  std::string mask, name;
  // With the "*b" added below, the mask has 41 stars and needs at least 40 'a' before a 'b'.
  for (int i = 0; i < 40; ++i) mask += "*a";
  mask += "*b";
  name.assign(200, 'a');
  // Without a 'b' nothing can match, and trying every way to share 200 letters among 40 stars
  // would not finish in reasonable time.
  EXPECT_FALSE(MatchMask(name, mask));
  name += 'b';
  EXPECT_TRUE(MatchMask(name, mask));
  EXPECT_TRUE(MatchMask(std::string(41, 'a') + 'b', mask));
  // 39 letters are one short of the 40 the mask asks for, while the 41 above leave one for a star
  // to take up.
  EXPECT_FALSE(MatchMask(std::string(39, 'a') + 'b', mask));
}

TEST(Mask, DirPart) {
  EXPECT_EQ(MaskDirPart("a.txt"), "");
  EXPECT_EQ(MaskDirPart("dir\\a.txt"), "dir\\");
  // A forward slash comes back as a backslash, so both spellings give the same folder.
  EXPECT_EQ(MaskDirPart("dir/a.txt"), "dir\\");
  EXPECT_EQ(MaskDirPart("C:\\"), "C:\\");
  EXPECT_EQ(MaskDirPart("C:\\x.txt"), "C:\\");
  // A drive without a separator gets one added, the same result as for the drive's root.
  EXPECT_EQ(MaskDirPart("C:x.txt"), "C:\\");
}

struct Selection {
  std::vector<std::string> spec, exclude;
  bool recurse = true;
  std::vector<std::string> excluded;
  // The spec member itself is handed over, as IsSelected may rewrite a mask in it. A later call on
  // the same Selection then works with the changed mask.
  bool operator()(const std::string& name) {
    return IsSelected(name, spec, recurse, exclude, [this](const std::string& n) { excluded.push_back(n); });
  }
};

TEST(Select, RecurseDirsAndFolderMasks) {
  struct Case {
    std::vector<std::string> spec;
    bool recurse;
    const char* name;
    bool selected;
  } cases[] = {
      {{"*.*"}, true, "readme", true},
      {{"*.*"}, true, "dir\\a.txt", true},
      {{"*.txt"}, true, "dir\\a.txt", true},
      {{"*.txt"}, false, "a.txt", true},
      {{"*.txt"}, false, "dir\\a.txt", false},
      {{"dir\\*.txt"}, false, "dir\\a.txt", true},
      {{"dir\\*.txt"}, false, "DIR\\A.TXT", true},
      {{"dir\\*.txt"}, false, "other\\a.txt", false},
      {{"dir\\*.txt"}, true, "dir\\sub\\a.txt", true},
      {{"DIR\\A.TXT"}, false, "dir\\a.txt", true},  // equal names, any case
      {{}, true, "a.txt", false},
      {{"", "*.bin"}, true, "x.bin", true},
      {{"*.doc", "*.txt"}, true, "a.txt", true},
  };
  for (const Case& c : cases) {
    // A new Selection for each case keeps a rewritten mask from reaching the next one.
    Selection s;
    s.spec = c.spec;
    s.recurse = c.recurse;
    EXPECT_EQ(s(c.name), c.selected) << (c.spec.empty() ? "" : c.spec[0]) << " " << c.recurse << " "
                                     << c.name;
  }
}

TEST(Select, DotlessMaskIsStoredBackWithADot) {
  Selection s;
  s.spec = {"read*"};
  // The name fails against "read*", and the mask, having no dot, is kept as "read*." from then on,
  // even though nothing was selected.
  EXPECT_FALSE(s("a.txt"));
  EXPECT_EQ(s.spec, std::vector<std::string>{"read*."});
  // The name is tried again as "readme.", which fits the changed mask.
  EXPECT_TRUE(s("readme"));
  EXPECT_FALSE(s("readme.txt"));  // the changed mask no longer takes an extension
}

TEST(Select, ExcludedNameFiresOnceAndWins) {
  Selection s;
  s.spec = {"*.*"};
  s.exclude = {"*.tmp"};
  // The name fits "*.*" as well, so this shows that the exclusion decides.
  EXPECT_FALSE(s("x.tmp"));
  EXPECT_EQ(s.excluded, std::vector<std::string>{"x.tmp"});
  EXPECT_TRUE(s("x.txt"));
  EXPECT_EQ(s.excluded.size(), 1u);

  // The same rules through the component, which takes its masks from its own lists and passes
  // itself to the event as sender.
  TUnBase c;
  c.FileSpec = {"*.*"};
  c.ExcludeSpec = {"secret*"};
  int fired = 0;
  c.OnExcludeFile = [&](TZipCommon* sender, const std::string& n) {
    EXPECT_EQ(sender, &c);
    EXPECT_EQ(n, "secret.key");
    ++fired;
  };
  EXPECT_FALSE(c.IsSelected("secret.key"));
  EXPECT_TRUE(c.IsSelected("public.key"));
  // The event fires for the excluded name only, not for the selected one.
  EXPECT_EQ(fired, 1);
}

}  // namespace
