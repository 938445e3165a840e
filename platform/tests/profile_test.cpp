/*
 * Exercises the private-profile calls on a real Morvex.ini in a sandbox. A test lays down the
 * file's raw bytes, makes its calls, and compares the returned text or the file's bytes
 * afterwards, so line ends, blanks and key spelling count as much as values. "bin/Morvex.ini" and
 * `ini` name the same file, the first relative to the sandbox and the second as the calls take it.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "testing/sandbox.h"

namespace {

using namespace plat;

class Profile : public ::testing::Test {
 protected:
  // Must stay ahead of `ini`, whose initialiser uses it: members are initialised in the order they
  // are declared.
  morvex::test::Sandbox box;
  // As the programs name it: the stored text (GBK).
  std::string ini = morvex::test::GbkPath(box.ProgramDir() / "Morvex.ini");
};

constexpr const char* kNoFile = nullptr;

// Windows semantics, one case a line: the file as it is before, the call, and what comes out.
TEST_F(Profile, WindowsSemantics) {
  enum Op { Read, ReadInt, Write };
  struct Case {
    const char* name;
    const char* before;  // kNoFile: the file does not exist
    Op op;
    const char* app;
    const char* key;
    const char* arg;      // Read: default; ReadInt: default as text; Write: value
    uint32_t size;        // Read: buffer size
    std::string expect;   // Read: buffer; ReadInt: number as text; Write: the file afterwards
    long expectRet = -1;  // Read: returned count (-1: its length)
  };
  const std::string crlf =
      "[CFGSYSTEM]\r\nEnglish=1\r\nTRACELEVEL = 2 \r\n\r\n[IPConfig]\r\n"
      "ServerIP=10.0.0.1\r\n";
  // Sizes include the terminating NUL. Size 5 cuts ServerIP to "10.0" and returns 4. Size 4 leaves
  // three bytes for a value of two 2-byte characters, so only the first fits whole and 2 is
  // returned. The rows with trail bytes 0x5C and 0x5D check that a backslash or ']' is not
  // recognised in the middle of a character.
  const Case cases[] = {
      {"section and key without case", crlf.c_str(), Read, "cfgsystem", "ENGLISH", "d", 64, "1"},
      {"blanks around key and value", crlf.c_str(), Read, "CFGSYSTEM", " tracelevel ", "d", 64, "2"},
      {"missing file gives the default", kNoFile, Read, "CFGSYSTEM", "English", "0", 64, "0"},
      {"missing section gives the default", crlf.c_str(), Read, "skin", "skinpath", "classic", 64, "classic"},
      {"missing key gives the default", crlf.c_str(), Read, "IPConfig", "ProxyPort", "1080", 64, "1080"},
      {"default loses its trailing blanks", crlf.c_str(), Read, "IPConfig", "x", "  LocalHost  ", 64,
       "  LocalHost"},
      {"null default is empty", crlf.c_str(), Read, "IPConfig", "x", nullptr, 64, ""},
      {"cut to size - 1", crlf.c_str(), Read, "IPConfig", "ServerIP", "", 5, "10.0", 4},
      {"cut never splits a character", "[a]\r\nk=\xCE\xC4\xBC\xFE\r\n", Read, "a", "k", "", 4, "\xCE\xC4", 2},
      {"GBK bytes pass untouched (trail 0x5C)", "[a]\r\nk= x\x95\x5Cy\xA3\xA1 \r\n", Read, "a", "k", "", 64,
       "x\x95\x5Cy\xA3\xA1"},
      {"GBK section with trail ']'", "[\x81\x5D]\r\nk=v\r\n", Read, "\x81\x5D", "k", "", 64, "v"},
      {"quotes around a value go", "[a]\r\nk=\"two words\"\r\n", Read, "a", "k", "", 64, "two words"},
      {"comment is no key", "[a]\r\n;k=1\r\n", Read, "a", ";k", "none", 64, "none"},
      {"line without '=' gives the default", "[a]\r\nk\r\n", Read, "a", "k", "none", 64, "none"},
      {"first of two sections wins", "[a]\r\nk=1\r\n[A]\r\nk=2\r\n", Read, "a", "k", "", 64, "1"},
      {"keys before any section are not in one", "k=1\r\n[a]\r\n", Read, "a", "k", "d", 64, "d"},
      {"LF file", "[a]\nk=v\n", Read, "a", "k", "", 64, "v"},
      {"UTF-8 mark before the first section", "\xEF\xBB\xBF[a]\r\nk=v\r\n", Read, "a", "k", "", 64, "v"},
      {"integer", crlf.c_str(), ReadInt, "CFGSYSTEM", "TRACELEVEL", "4", 0, "2"},
      {"integer in hexadecimal", "[a]\r\nk=0x1F\r\n", ReadInt, "a", "k", "4", 0, "31"},
      {"negative integer", "[a]\r\nk=-5\r\n", ReadInt, "a", "k", "4", 0, "-5"},
      {"leading digits only", "[a]\r\nk=12abc\r\n", ReadInt, "a", "k", "4", 0, "12"},
      {"not a number reads 0", "[a]\r\nk=abc\r\n", ReadInt, "a", "k", "4", 0, "0"},
      {"empty value gives the default", "[a]\r\nk=\r\n", ReadInt, "a", "k", "4", 0, "4"},
      {"missing integer gives the default", kNoFile, ReadInt, "a", "k", "500", 0, "500"},
      {"write creates file and section", kNoFile, Write, "UserConfig", "FolderSize", "500", 0,
       "[UserConfig]\r\nFolderSize=500\r\n"},
      {"update keeps the rest and the key's spelling", "; c\r\n[A]\r\nx=1\r\ny = 2\r\n[B]\r\nz=3\r\n", Write,
       "a", "Y", "9", 0, "; c\r\n[A]\r\nx=1\r\ny=9\r\n[B]\r\nz=3\r\n"},
      {"new key goes after the section's last line", "[A]\r\nx=1\r\n\r\n[B]\r\nz=3\r\n", Write, "A", "w", "5",
       0, "[A]\r\nx=1\r\nw=5\r\n\r\n[B]\r\nz=3\r\n"},
      {"new section at the end", "[A]\r\nx=1\r\n", Write, "skin", "skinpath", "classic", 0,
       "[A]\r\nx=1\r\n\r\n[skin]\r\nskinpath=classic\r\n"},
      {"a new key keeps its leading blank", "[PICCONFIG]\r\n", Write, "PICCONFIG", " PicCount", "2", 0,
       "[PICCONFIG]\r\n PicCount=2\r\n"},
      {"a key with a leading blank is found as written", "[PICCONFIG]\r\n PicCount=2\r\n", Read, "PICCONFIG",
       " PicCount", "0", 64, "2"},
      {"LF line ends stay LF", "[A]\nx=1\n", Write, "A", "y", "2", 0, "[A]\nx=1\ny=2\n"},
      {"last line without a line end", "[A]\r\nx=1", Write, "A", "y", "2", 0, "[A]\r\nx=1\r\ny=2\r\n"},
      {"GBK value written as bytes", "[A]\r\n", Write, "A", "name", "\xCE\xC4\x95\x5C", 0,
       "[A]\r\nname=\xCE\xC4\x95\x5C\r\n"},
      {"null value removes the key", "[A]\r\nx=1\r\ny=2\r\n", Write, "A", "X", nullptr, 0, "[A]\r\ny=2\r\n"},
      {"null key removes the section", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n", Write, "a", nullptr, nullptr, 0,
       "[B]\r\ny=2\r\n"},
  };
  for (const auto& c : cases) {
    // Without this, a Write row's result would still be there for a kNoFile row that follows.
    std::filesystem::remove(box.ProgramDir() / "Morvex.ini");
    if (c.before) box.WriteFile("bin/Morvex.ini", c.before);
    switch (c.op) {
      case Read: {
        // The filler is not NUL, so the terminator checked below can only have come from the call.
        std::string buf(c.size, '\x7F');
        uint32_t n = GetPrivateProfileString(c.app, c.key, c.arg, buf.data(), c.size, ini.c_str());
        EXPECT_EQ(std::string(buf.c_str()), c.expect) << c.name;
        EXPECT_EQ(n, c.expectRet < 0 ? c.expect.size() : static_cast<std::size_t>(c.expectRet)) << c.name;
        if (c.size > 0 && c.expect.size() < c.size) {
          EXPECT_EQ(buf[c.expect.size()], '\0') << c.name;
        }
        // The string form takes no buffer size, so the rows that expect a cut value, marked by
        // their expectRet, do not apply to it.
        if (c.key && c.app && c.expectRet < 0) {
          EXPECT_EQ(GetPrivateProfileString(c.app, c.key, c.arg ? c.arg : "", ini), c.expect)
              << c.name << " (string form)";
        }
        break;
      }
      case ReadInt:
        // Comparing as text also pins the sign: -5 must print as "-5", not 4294967291. `arg` must
        // hold a number in these rows, since stoi throws on text without one.
        EXPECT_EQ(std::to_string(GetPrivateProfileInt(c.app, c.key, std::stoi(c.arg), ini.c_str())), c.expect)
            << c.name;
        EXPECT_EQ(std::to_string(
                      GetPrivateProfileInt(std::string(c.app), std::string(c.key), std::stoi(c.arg), ini)),
                  c.expect)
            << c.name << " (string form)";
        break;
      case Write:
        EXPECT_TRUE(WritePrivateProfileString(c.app, c.key, c.arg, ini.c_str())) << c.name;
        // The whole file is compared, so a write that disturbed a neighbouring line, a comment or
        // the line-end style fails here too.
        EXPECT_EQ(box.ReadFile("bin/Morvex.ini"), c.expect) << c.name;
        break;
    }
  }
}

// An entry is one line of text, so a line break inside a name or value would be read back as
// further lines. Each refusal must return false, set the error code and leave the file byte for
// byte as it was.
TEST_F(Profile, WritesThatWouldChangeTheFilesStructureAreRefused) {
  const std::string before = "[IPConfig]\r\nProxyUserName=user\r\n";
  struct Case {
    const char* name;
    const char* app;
    const char* key;
    const char* value;
  };
  // Written as given, the first row would end ProxyUserName at "x" and add a CFGSYSTEM section
  // with a PASSWORD key. The last row's key is blanks only and counts as empty, although "
  // PicCount" above, with its leading blank, is accepted.
  const Case cases[] = {
      {"line break in a value", "IPConfig", "ProxyUserName", "x\r\n[CFGSYSTEM]\r\nPASSWORD=y"},
      {"bare LF in a value", "IPConfig", "ProxyUserName", "x\nk=v"},
      {"line break in a key", "IPConfig", "a\r\nb", "v"},
      {"line break in a section", "IP\nConfig", "k", "v"},
      {"'=' in a key", "IPConfig", "a=b", "v"},
      {"key that reads as a section", "IPConfig", "[x]", "v"},
      {"key that reads as a comment", "IPConfig", ";k", "v"},
      {"empty key", "IPConfig", "  ", "v"},
  };
  for (const auto& c : cases) {
    box.WriteFile("bin/Morvex.ini", before);
    // Clears the code left by the previous row, which is the same one expected here.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileString(c.app, c.key, c.value, ini.c_str())) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
    EXPECT_EQ(box.ReadFile("bin/Morvex.ini"), before) << c.name;
  }
}

// A null section asks for the section names, a null key for the key names. `[cfgsystem]` repeats
// the first section in another case and must be listed once.
TEST_F(Profile, ListsOfSectionsAndKeys) {
  box.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nEnglish=1\r\nVersion=2\r\n[skin]\r\n[cfgsystem]\r\n");
  char buf[64];
  uint32_t n = GetPrivateProfileString(nullptr, nullptr, nullptr, buf, sizeof buf, ini.c_str());
  // The returned count leaves out the final NUL, hence n + 1: the two names with their NULs make
  // 10 + 5 = 15 bytes, and the closing NUL is the 16th. The explicit length keeps std::string from
  // stopping at the first NUL.
  EXPECT_EQ(std::string(buf, n + 1), std::string("CFGSYSTEM\0skin\0\0", 16));
  n = GetPrivateProfileString("CfgSystem", nullptr, nullptr, buf, sizeof buf, ini.c_str());
  EXPECT_EQ(std::string(buf, n + 1), std::string("English\0Version\0\0", 17));
  // A list cut short is still double-NUL terminated, and says so by size - 2.
  n = GetPrivateProfileString("CFGSYSTEM", nullptr, nullptr, buf, 6, ini.c_str());
  // Six bytes less the two closing NULs leave room for 4 characters, so the first name is cut to
  // "Engl".
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 6), std::string("Engl\0\0", 6));
  EXPECT_EQ(GetPrivateProfileSectionNames(ini), (std::vector<std::string>{"CFGSYSTEM", "skin"}));
  EXPECT_EQ(GetPrivateProfileKeys("cfgsystem", ini), (std::vector<std::string>{"English", "Version"}));
  EXPECT_TRUE(GetPrivateProfileKeys("absent", ini).empty());
}

TEST_F(Profile, ConcurrentWritersFromTwoProcessesLoseNothing) {
  // What a writer killed before its rename left behind goes with the next write.
  box.WriteFile("bin/Morvex.ini.tmp-Ab12Cd", "[half");
  // Each process adds its own keys; every one of them must be in the file at the end.
  auto writer = [this](const char* prefix) {
    // The prefixes keep the two sets of names apart, so a key missing at the end points to a lost
    // update, where one process rewrote the file from a copy older than the other's change.
    for (int i = 0; i < 40; ++i) {
      std::string key = prefix + std::to_string(i);
      if (!WritePrivateProfileString("IPConfig", key.c_str(), "v", ini.c_str())) return 1;
    }
    return 0;
  };
  pid_t pid = fork();
  if (pid == 0) _exit(writer("child"));
  // The result is kept until after waitpid, so the child is collected even when the parent's own
  // writes failed.
  int mine = writer("parent");
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(GetPrivateProfileKeys("IPConfig", ini).size(), 80u);
  EXPECT_FALSE(std::filesystem::exists(box.Path("bin/Morvex.ini.tmp-Ab12Cd")));
}

TEST_F(Profile, WindowsFormPathsAndCaseOfTheFileName) {
  // The reader names its settings file in Windows form; the file on disk may differ in case.
  box.WriteFile("bin/morvex.INI", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+F9\r\n");
  std::string winPath = "C:" + morvex::test::GbkPath(box.ProgramDir()) + "\\MORVEX.ini";
  // Going byte by byte does not break GBK characters, as no trail byte has the value of '/'.
  for (auto& ch : winPath)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(GetPrivateProfileString("KEYBOARD", "CLOSE_OPEN", "", winPath), "Alt+F9");
  ASSERT_TRUE(WritePrivateProfileString("KEYBOARD", "CLOSE_OPEN", "Ctrl+F9", winPath.c_str()));
  // Read back under the name on disk, which shows that the write reached the existing file instead
  // of making a new MORVEX.ini beside it.
  EXPECT_EQ(box.ReadFile("bin/morvex.INI"), "[KEYBOARD]\r\nCLOSE_OPEN=Ctrl+F9\r\n");
}

}  // namespace
