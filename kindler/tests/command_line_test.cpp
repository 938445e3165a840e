/*
 * Feeds command-line words to the parsing functions and compares only what they return, so no
 * running copy of the program is needed. The two switch matchers and the URL decoder are tried
 * alone; ParseForwardCommand then gets whole argument vectors, in which a switch, an escaped name
 * and a hash end up in one request. Most cases are table rows, and a failure prints the input that
 * caused it.
 */
#include "kindler/command_line.h"

#include <gtest/gtest.h>

namespace kindler {
namespace {

// Forty hex digits in both cases: the expected payloads repeat it unchanged, so a parser that
// folded its case would fail.
const std::string kHash = "0123456789abcdef0123456789ABCDEF01234567";

// Exactly one leading '-' or '/' is accepted and letter case is ignored, but the rest must match
// as a whole: "--regist" and "-registx" both give None.
TEST(CommandLine, InstallSwitches) {
  struct Case {
    const char* word;
    InstallSwitch expected;
  } cases[] = {
      {"-init", InstallSwitch::Init},
      {"/INIT", InstallSwitch::Init},
      {"-Regist", InstallSwitch::Regist},
      {"/regist", InstallSwitch::Regist},
      {"-unregist", InstallSwitch::Unregist},
      {"/UnInstall", InstallSwitch::Unregist},
      {"--regist", InstallSwitch::None},
      {"regist", InstallSwitch::None},
      {"\\regist", InstallSwitch::None},
      {"-registx", InstallSwitch::None},
      {"-", InstallSwitch::None},
      {"", InstallSwitch::None},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchInstallSwitch(c.word), c.expected) << c.word;
}

// Looser than the install switches: any mix of '-', '/' and '\' may lead, as in "/\-rivlourl", but
// at least one must.
TEST(CommandLine, MatchSwitch) {
  struct Case {
    const char* word;
    bool matches;
  } cases[] = {
      {"-rivlourl", true}, {"--RIVLOURL", true},  {"/\\-rivlourl", true}, {"\\RivloUrl", true},
      {"rivlourl", false}, {"-rivlourl2", false}, {"-", false},           {"-rivlour", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchSwitch(c.word, "rivlourl"), c.matches) << c.word;
}

// A '%' without two hex digits after it stays as it is, and reading resumes at the next character:
// "%%41" keeps its first '%' and decodes "%41", giving "%A".
TEST(CommandLine, UrlUnescape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"clip%20a.mp4", "clip a.mp4"},
      {"a+b", "a b"},
      {"%41%6a%6A", "Ajj"},
      {"100%", "100%"},
      {"50%2", "50%2"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"", ""},
      {"%E4%BD%A0", "\xE4\xBD\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlUnescape(c.in), c.out) << c.in;
}

// The payload puts the hash before the name, the reverse of both link forms. Names of 519 bytes
// pass and 520 are refused. "-weburl" splits at the first bar only, so "a|b|c" becomes "b|c|a".
TEST(CommandLine, ForwardedRequests) {
  std::string longName(520, 'n');
  struct Case {
    std::vector<std::string> argv;
    // When false, the code and payload of the row are never compared.
    bool sends;
    uint32_t code;
    std::string payload;
  } cases[] = {
      {{"Kindler", "-rivlourl", "rivlo://|play|clip%20a.mp4|0|" + kHash + "|"},
       true,
       9,
       kHash + "|clip a.mp4"},
      {{"Kindler", "--RivloUrl", "x|PLAY|a+b|skip|" + kHash}, true, 9, kHash + "|a b"},
      {{"Kindler", "-rivlourl", "x|down|a.mp4|0|" + kHash}, false, 0, ""},
      {{"Kindler", "-rivlourl", "x|play|a.mp4|0|" + kHash.substr(1)}, false, 0, ""},
      {{"Kindler", "-rivlourl", "x|play|a.mp4|0|" + kHash.substr(1) + "g"}, false, 0, ""},
      {{"Kindler", "-rivlourl", "no bars at all"}, false, 0, ""},
      {{"Kindler", "-rivlourl", "x|play|" + std::string(519, 'n') + "|0|" + kHash},
       true,
       9,
       kHash + "|" + std::string(519, 'n')},
      {{"Kindler", "-rivlourl", "x|play|" + longName + "|0|" + kHash}, false, 0, ""},
      {{"Kindler", "-rivlourl"}, false, 0, ""},
      {{"Kindler", "-weburl", "page.asf|" + kHash}, true, 16, kHash + "|page.asf"},
      {{"Kindler", "-weburl", "no-bar-here"}, true, 16, "|no-bar-here"},
      {{"Kindler", "-weburl", "a|b|c"}, true, 16, "b|c|a"},
      {{"Kindler", "-weburl", longName + "|x"}, false, 0, ""},
      {{"Kindler", "-other", "x"}, false, 0, ""},
      {{"Kindler"}, false, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = ParseForwardCommand(c.argv);
    // Cut to 60 characters so that the rows with names of over 500 bytes keep failure output
    // readable.
    std::string label = c.argv.size() > 2 ? c.argv[2].substr(0, 60) : std::to_string(c.argv.size());
    ASSERT_EQ(r.has_value(), c.sends) << label;
    if (!r) continue;
    EXPECT_EQ(r->kind, ForwardRequest::TrayRequest) << label;
    EXPECT_EQ(r->code, c.code) << label;
    EXPECT_EQ(r->payload, c.payload) << label;
  }
}

// The switch alone yields no request.
TEST(CommandLine, ShutdownNeedsASecondWord) {
  EXPECT_FALSE(ParseForwardCommand({"Kindler", "-shutdown"}));
  auto r = ParseForwardCommand({"Kindler", "//shutdown", "now"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ForwardRequest::AdminShutdown);
}

}  // namespace
}  // namespace kindler
