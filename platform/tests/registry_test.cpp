/*
 * Runs the registry calls against hive files in a sandbox folder. A key is created or opened to
 * get a handle, values are written and queried through it, and the handle is closed; SetText and
 * ReadText wrap the common text cases. Several tests fork, so that what one process writes has to
 * reach the other through the stored hive. Others damage the hive or kill a writer midway, to
 * check that stored data is kept or an error is reported.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/sandbox.h"

namespace {

using namespace plat;

// Values go in as raw bytes. The pointer is only cast, so the text must outlive the call that uses
// it.
const auto* kText(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

LONG SetText(HKEY key, const char* name, const std::string& text) {
  // The size counts the closing NUL, which is stored with the text: the 12 characters of "default
  // text" become 13 bytes.
  return RegSetValueEx(key, name, REG_SZ, kText(text.c_str()), static_cast<uint32_t>(text.size() + 1));
}

// Opens, reads and closes in one step. A failed read and an empty value both come back as an empty
// string, so a caller that must tell them apart passes `result`.
std::string ReadText(HKEY root, const char* path, const char* name, LONG* result = nullptr) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyEx(root, path, 0, KEY_READ, &key);
  std::string data;
  if (r == ERROR_SUCCESS) {
    uint32_t type = 0;
    r = RegQueryValueEx(key, name, &type, data);
    RegCloseKey(key);
  }
  if (result) *result = r;
  if (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// Runs `body` in a forked process and returns its exit status.
template <typename F>
int InChild(F body) {
  // A gtest failure inside the child would not reach the parent's report, so bodies return a small
  // exit code instead, 0 meaning success. A child ended by a signal has no exit status and gives
  // -1, which fails a check for 0.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Registry : public ::testing::Test {
 protected:
  morvex::test::Sandbox box;
  std::string HiveFile() const { return (box.RegistryDir() / "HKLM.hive").string(); }
};

TEST_F(Registry, ValuesCrossProcessesAndKeysIgnoreCaseButKeepIt) {
  // Another process creates the key and the value ...
  ASSERT_EQ(InChild([] {
              HKEY key = nullptr;
              if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\rivlo\\Install", 0, KEY_ALL_ACCESS, &key) !=
                  ERROR_SUCCESS)
                return 1;
              LONG r = SetText(key, "installFile", "/opt/rivlo/Kindler");
              RegCloseKey(key);
              return r == ERROR_SUCCESS ? 0 : 2;
            }),
            0);
  // ... this one reads it under any case of key and value name.
  LONG r = -1;
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, "SOFTWARE\\RIVLO\\install\\", "INSTALLFILE", &r),
            "/opt/rivlo/Kindler");
  EXPECT_EQ(r, ERROR_SUCCESS);

  // The stored case is the first one written; opening under another case adds no second key.
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\RIVLO\\install", 0, KEY_ALL_ACCESS, &key, &disposition),
      ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(SetText(key, "INSTALLFILE", "/opt/other"), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rivlo", 0, KEY_READ, &parent), ERROR_SUCCESS);
  char name[64];
  // Going in, this is the size of the buffer; coming out, the length of the name without its NUL,
  // 7 for "Install". It has to be set again before the next call.
  uint32_t cch = sizeof name;
  ASSERT_EQ(RegEnumKeyEx(parent, 0, name, &cch), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Install");
  EXPECT_EQ(cch, 7u);
  cch = sizeof name;
  // Nothing at index 1 shows that the other spelling made no second key.
  EXPECT_EQ(RegEnumKeyEx(parent, 1, name, &cch), ERROR_NO_MORE_ITEMS);
  RegCloseKey(parent);

  // And the change made here is what the other process reads.
  EXPECT_EQ(InChild([] {
              return ReadText(HKEY_LOCAL_MACHINE, "Software\\rivlo\\install", "installfile") == "/opt/other"
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(Registry, DoubleByteKeyNamesAreNotFoldedInTheirTrailByte) {
  // 0x81 0x41 and 0x81 0x61 are different characters, not two cases of one.
  HKEY a = nullptr, b = nullptr;
  uint32_t da = 0, db = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\\x81\x41", 0, KEY_ALL_ACCESS, &a, &da),
            ERROR_SUCCESS);
  // The second bytes are 'A' and 'a' in ASCII, so folding case byte by byte would make this open
  // the first key, and `db` would say that it already existed.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\\x81\x61", 0, KEY_ALL_ACCESS, &b, &db),
            ERROR_SUCCESS);
  EXPECT_EQ(da, REG_CREATED_NEW_KEY);
  EXPECT_EQ(db, REG_CREATED_NEW_KEY);
  // A trail byte 0x5C is not a path separator either.
  HKEY c = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\\x95\x5C", 0, KEY_ALL_ACCESS, &c), ERROR_SUCCESS);
  HKEY sw = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &sw), ERROR_SUCCESS);
  int count = 0;
  char name[16];
  for (uint32_t i = 0;; ++i) {
    uint32_t cch = sizeof name;
    if (RegEnumKeyEx(sw, i, name, &cch) != ERROR_SUCCESS) break;
    ++count;
  }
  EXPECT_EQ(count, 3);
  for (HKEY k : {a, b, c, sw}) RegCloseKey(k);
}

TEST_F(Registry, QuerySizingAndTypesFollowWin32) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck", 0, KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  const uint8_t dword[4] = {1, 0, 0, 0};
  ASSERT_EQ(RegSetValueEx(key, "excaption", REG_DWORD, dword, 4), ERROR_SUCCESS);
  // NULs at the start, in the middle and at the end, so that handling the bytes as text would lose
  // some.
  const uint8_t blob[5] = {0, 0xFF, 0, 7, 0};
  ASSERT_EQ(RegSetValueEx(key, "blob", REG_BINARY, blob, 5), ERROR_SUCCESS);
  // A null name here and the empty name in the query below both mean the key's default value.
  ASSERT_EQ(SetText(key, nullptr, "default text"), ERROR_SUCCESS);

  uint32_t type = 0, cb = 0;
  // Size only.
  ASSERT_EQ(RegQueryValueEx(key, "EXCAPTION", &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(cb, 4u);
  // Too small: ERROR_MORE_DATA, the needed size, the buffer left alone.
  uint8_t small[3] = {9, 9, 9};
  cb = sizeof small;
  EXPECT_EQ(RegQueryValueEx(key, "blob", &type, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 5u);
  // The blob starts with 0, so even a partial copy would have changed the 9.
  EXPECT_EQ(small[0], 9);
  // Exactly big enough, embedded NULs kept.
  uint8_t buf[5] = {};
  cb = sizeof buf;
  ASSERT_EQ(RegQueryValueEx(key, "blob", &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::memcmp(buf, blob, 5), 0);
  // The default value under the empty name, with its NUL as written.
  char text[64];
  cb = sizeof text;
  ASSERT_EQ(RegQueryValueEx(key, "", &type, reinterpret_cast<uint8_t*>(text), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(cb, 13u);
  EXPECT_STREQ(text, "default text");
  // Missing value, missing key.
  EXPECT_EQ(RegQueryValueEx(key, "nothing", &type, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Quillon\\absent", 0, KEY_READ, &none),
            ERROR_FILE_NOT_FOUND);
  // Values are replaced in place and deleted.
  ASSERT_EQ(RegSetValueEx(key, "Excaption", REG_SZ, kText("2"), 2), ERROR_SUCCESS);
  std::string s;
  ASSERT_EQ(RegQueryValueEx(key, "excaption", &type, s), ERROR_SUCCESS);
  // The type follows the new data, and the replaced value is 2 bytes long instead of the old 4.
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(s, std::string("2\0", 2));
  EXPECT_EQ(RegDeleteValue(key, "EXCAPTION"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, "excaption"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, HandlesAccessAndDeletion) {
  HKEY key = nullptr;
  // One call creates the whole chain of keys; the deletions below then have to go from the leaf
  // upwards.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "rivlo\\shell\\open\\command", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // A closed handle is refused, not followed.
  EXPECT_EQ(SetText(key, nullptr, "x"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  // A handle opened for reading cannot change values.
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "rivlo", 0, KEY_READ, &ro), ERROR_SUCCESS);
  EXPECT_EQ(SetText(ro, "URL Protocol", ""), ERROR_ACCESS_DENIED);

  // A key with subkeys is not deleted; leaves are, one by one.
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "rivlo\\shell"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "RIVLO\\Shell\\Open\\Command"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "rivlo\\shell\\open\\command"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "rivlo\\shell\\open"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "rivlo\\shell"), ERROR_SUCCESS);

  // A key deleted while open: its handle reports it, and nothing is written through it.
  HKEY rw = nullptr;
  // A second handle, with write access this time, so that the refusal below comes from the
  // deletion and not from missing rights.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "rivlo", 0, KEY_ALL_ACCESS, &rw), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "rivlo"), ERROR_SUCCESS);
  EXPECT_EQ(SetText(rw, nullptr, "URL:rivlo Protocol"), ERROR_KEY_DELETED);
  uint32_t cb = 0;
  EXPECT_EQ(RegQueryValueEx(rw, nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  RegCloseKey(rw);
  RegCloseKey(ro);
  // Hives are separate files: nothing of HKCR shows in HKLM.
  HKEY lm = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "rivlo", 0, KEY_READ, &lm), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, WriterKilledMidWriteLeavesOldOrNewValue) {
  // Different letters and lengths make a mixture or a shortened value distinguishable from both.
  const std::string a(200000, 'A'), b(150000, 'B');
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\rivlo\\option", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, "defaultpath", a), ERROR_SUCCESS);
  // The delay before each kill is round * 1237 microseconds modulo 9000: 8659 in round 7, then 896
  // in round 8, so the kills fall at scattered points.
  for (int round = 0; round < 24; ++round) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      // The child never leaves this loop; the parent ends it with SIGKILL. Even passes write `b`
      // and odd ones `a`, through the handle inherited from the parent.
      for (long i = 0;; ++i) {
        SetText(key, "defaultpath", (i % 2) ? a : b);
        if (i == 0) (void)!write(pipefd[1], "x", 1);  // the writer is under way
      }
    }
    // With the parent's write end closed, the read below returns 0 if the child dies early,
    // instead of waiting for ever.
    close(pipefd[1]);
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    close(pipefd[0]);
    // Spread the kills over the writer's cycle (reading, rewriting, renaming), not only its start.
    std::this_thread::sleep_for(std::chrono::microseconds((round * 1237) % 9000));
    kill(pid, SIGKILL);
    // The writer must be gone before the check, so that the value read is what the kill left
    // behind.
    waitpid(pid, nullptr, 0);
    LONG r = -1;
    std::string v = ReadText(HKEY_LOCAL_MACHINE, "Software\\rivlo\\option", "defaultpath", &r);
    ASSERT_EQ(r, ERROR_SUCCESS) << "round " << round;
    ASSERT_TRUE(v == a || v == b) << "round " << round << ": " << v.size() << " bytes";
  }
  // The next writer clears what the killed ones left behind.
  ASSERT_EQ(SetText(key, "defaultpath", "done"), ERROR_SUCCESS);
  RegCloseKey(key);
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(box.RegistryDir()))
    if (e.path().filename().string().rfind("HKLM.hive.tmp-", 0) == 0) ++leftovers;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(Registry, ConcurrentWritersFromTwoProcessesLoseNothing) {
  // Each process opens its own handle after the fork. Code 1 is a failed open and 2 a failed
  // write.
  auto writer = [](const char* prefix) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\rivlo", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
      return 1;
    for (int i = 0; i < 30; ++i) {
      std::string name = prefix + std::to_string(i);
      if (SetText(key, name.c_str(), "v") != ERROR_SUCCESS) return 2;
    }
    RegCloseKey(key);
    return 0;
  };
  pid_t pid = fork();
  if (pid == 0) _exit(writer("child"));
  const int mine = writer("parent");
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Asks for all 60 values by name, so a lost one is named in the failure. Only the result code
  // matters here, not the text.
  for (const char* prefix : {"child", "parent"})
    for (int i = 0; i < 30; ++i) {
      std::string name = prefix + std::to_string(i);
      LONG r = -1;
      ReadText(HKEY_CURRENT_USER, "Software\\rivlo", name.c_str(), &r);
      EXPECT_EQ(r, ERROR_SUCCESS) << name;
    }
}

TEST_F(Registry, CorruptHiveGivesAnErrorAndIsNotOverwritten) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\rivlo\\admin", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, "adminport", "8080"), ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string good = box.ReadFile("registry/HKLM.hive");

  std::string flipped = good;
  // Flips a single bit in the middle of the file; the damage must be noticed even though the size
  // is unchanged.
  flipped[flipped.size() / 2] ^= 0x20;
  std::string forgedCount = good;
  forgedCount[8] = '\xFF';
  forgedCount[9] = '\xFF';
  struct Case {
    const char* name;
    std::string bytes;
  };
  // An empty file that exists is treated as damage too, not as a new hive without keys.
  const Case cases[] = {
      {"empty file", ""},
      {"garbage", "this is not a hive at all, just some text"},
      {"cut short", good.substr(0, good.size() - 5)},
      {"one byte changed", flipped},
      {"forged key count", forgedCount},
      {"trailing bytes", good + "xx"},
  };
  // Opening, creating and writing must each refuse. A create that took the damaged file for an
  // empty one would replace data that might still be recovered from it.
  for (const auto& c : cases) {
    box.WriteFile("registry/HKLM.hive", c.bytes);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\rivlo\\admin", 0, KEY_READ, &k), ERROR_BADDB)
        << c.name;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\new", 0, KEY_ALL_ACCESS, &k), ERROR_BADDB)
        << c.name;
    // Writes through the predefined root handle, so the refusal of a write is checked without
    // needing an opened key.
    EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, "root value", "x"), ERROR_BADDB) << c.name;
    EXPECT_EQ(box.ReadFile("registry/HKLM.hive"), c.bytes) << c.name << ": the file was changed";
  }
  // The other hives are unaffected.
  HKEY cu = nullptr;
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\rivlo", 0, KEY_ALL_ACCESS, &cu), ERROR_SUCCESS);
  RegCloseKey(cu);
  // With the good file back, everything is there again.
  box.WriteFile("registry/HKLM.hive", good);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, "Software\\rivlo\\admin", "adminport"), "8080");
}

}  // namespace
