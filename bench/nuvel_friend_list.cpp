// The friend list's reload (event 2004) of 1,000 friends from the core, against filling a plain
// QTreeWidget with the same node texts; and the heap a list of 1,000 friends holds.
#include <malloc.h>

#include <QApplication>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/friend_list.h"
#include "testing/median_seconds.h"

namespace {

constexpr int kFriends = 1000, kRounds = 15;

struct Friend {
  std::string name, text;
  unsigned char state;
};
// The callbacks in main capture nothing and reach the friends through this one static list.
std::vector<Friend>& Friends() {
  static std::vector<Friend> f;
  return f;
}

// Bytes in use in the malloc arenas plus those in separately mapped blocks, so large allocations
// are counted as well.
long HeapKiB() { return static_cast<long>((mallinfo2().uordblks + mallinfo2().hblkhd) / 1024); }

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before QApplication is constructed, which is when Qt picks its platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Friends 0, 3, 6 and so on carry the text "reading", the others an empty one; the states cycle
  // through 0 to 3.
  for (int i = 0; i < kFriends; ++i)
    Friends().push_back(
        {"user" + std::to_string(100000 + i), i % 3 ? "" : "reading", static_cast<unsigned char>(i % 4)});
  TCoreFunctions fn;
  fn.QueryFriendCount = [](int* count) {
    *count = static_cast<int>(Friends().size());
    return 1;
  };
  // An index at or past the end gets -1 and leaves the buffers untouched. The index is unsigned,
  // so a negative one would arrive as a huge number and fail the same test.
  fn.QueryFriendBasicInfoByIndex = [](unsigned i, char* name, int, int, unsigned char* state, char* text) {
    if (i >= Friends().size()) return -1;
    std::strcpy(name, Friends()[i].name.c_str());
    std::strcpy(text, Friends()[i].text.c_str());
    *state = Friends()[i].state;
    return 1;
  };
  TCoreProxy core;
  core.BindFunctions(fn);
  TFriendEnvironment env;
  env.core = &core;
  // Read after the friends' own strings exist and before the window does, so the difference is the
  // window with its loaded list and not the source data.
  const long before = HeapKiB();
  TFrmUserList list(env);
  list.SetMyName("alice");
  list.LoadFriends();
  const long held = HeapKiB() - before;

  long check = 0;
  // The list was already filled once for the heap reading, so no timed round is a first load.
  const double ours = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        list.LoadFriends();
        return static_cast<long>(list.tvUserList->topLevelItemCount());
      },
      check);
  QTreeWidget plain;
  const double theirs = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        // Emptying the tree is part of the timed round, since a reload replaces what was there.
        plain.clear();
        for (const Friend& f : Friends())
          new QTreeWidgetItem(&plain,
                              {QString::fromStdString(f.name) + '(' + QString::fromStdString(f.text) + ')'});
        return static_cast<long>(plain.topLevelItemCount());
      },
      check);
  std::printf("%d friends: LoadFriends %.2f ms, plain tree %.2f ms (check %ld)\n", kFriends, ours * 1e3,
              theirs * 1e3, check);
  std::printf("friend list with %d friends holds %.2f MiB of heap (limit 8)\n", kFriends, held / 1024.0);
  std::printf("LoadFriends of %d friends vs filling a QTreeWidget with their texts: %.2f\n", kFriends,
              ours / theirs);
  return 0;
}
