/*
 * Checks the menu tree that BuildTrayMenu returns, without opening a window, along with the
 * helpers that cut texts and find a task's group. Tasks are made by Task, whose defaults describe
 * a half-finished download, so a case spells out just what it varies. Names and paths go in as
 * GBK, the encoding the menu code works on, and Texts turns the results back into UTF-8 to compare
 * them with readable literals.
 */
#include "perchlight/tray_menu.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace perchlight {
namespace {

std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

TaskEntry Task(uint32_t n, std::string name, std::string path, std::string kind = "download",
               int percent = 50, int rate = 1000, uint32_t peers = 0) {
  TaskEntry t;
  t.taskNumber = n;
  t.name = std::move(name);
  t.path = std::move(path);
  t.kind = std::move(kind);
  t.percent = percent;
  t.receiveRate = rate;
  t.peers = peers;
  return t;
}

// A separator shows up as "-", so one list comparison checks both the texts and where the dividing
// lines fall.
std::vector<std::string> Texts(const std::vector<MenuNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes)
    out.push_back(n.kind == MenuNode::Separator ? "-" : plat::GbkToUtf8Lossy(n.text));
  return out;
}

// With no task items there is no leading separator either, and the speed submenu is node 0.
// Separators count as nodes, which puts the about and browse items at 2 and 3.
TEST(TrayMenu, WithoutTasksItStartsWithTheSpeedChoices) {
  TrayMenu m = BuildTrayMenu({}, nullptr);
  EXPECT_EQ(Texts(m.nodes),
            (std::vector<std::string>{"速度限制模式", "-", "关于Nuvel…", "浏览视频网站…", "-", "退出(&X)"}));
  EXPECT_EQ(Texts(m.nodes[0].children),
            (std::vector<std::string>{"无限制", "-", "80%", "60%", "40%", "20%", "-", "自动模式"}));
  EXPECT_EQ(m.nodes.back().id, kIdExit);
  EXPECT_EQ(m.nodes[2].id, kIdAbout);
  EXPECT_EQ(m.nodes[3].id, kIdBrowse);
}

// A missing choice and an empty one differ: the null pointer ticks the unlimited item, while an
// empty string counts as unknown text and ticks automatic, as "x" does.
TEST(TrayMenu, TheStoredChoiceIsChecked) {
  struct Case {
    const char* stored;  // null: missing
    uint16_t checked;
  } cases[] = {{nullptr, kIdLimitNone}, {"0", kIdLimitNone}, {"3", kIdLimit60}, {"1", kIdLimit20},
               {"5", kIdLimitAuto},     {"x", kIdLimitAuto}, {"", kIdLimitAuto}};
  for (const Case& c : cases) {
    std::string text = c.stored ? c.stored : "";
    TrayMenu m = BuildTrayMenu({}, c.stored ? &text : nullptr);
    for (const auto& item : m.nodes[0].children) {
      if (item.kind != MenuNode::Item) continue;
      // Compared for the unticked items too, so a second tick in the submenu would fail.
      EXPECT_EQ(item.checked, item.id == c.checked) << (c.stored ? c.stored : "-");
    }
  }
}

// Lengths are in bytes and sit on both sides of each limit. A 27-byte name is padded to 28 and
// followed by two spaces, which gives the three spaces before "40%"; a 28-byte name is the
// shortest that gets cut, to 25 bytes.
TEST(TrayMenu, ItemTexts) {
  std::string n27(27, 'a'), n28(28, 'b');
  EXPECT_EQ(TaskItemText(n27, 40), n27 + "   40%");
  EXPECT_EQ(TaskItemText(n28, 40), std::string(25, 'b') + "...   40%");
  EXPECT_EQ(TaskItemText("x", -1), "x" + std::string(27, ' ') + "  " + Gbk("未连接"));
  // A two-byte character across byte 25 is left out whole.
  std::string cut = std::string(24, 'c') + Gbk("你好");
  EXPECT_EQ(TaskItemText(cut, 1), std::string(24, 'c') + "...   1%");
  std::string g42(42, 'g'), g43(43, 'h');
  EXPECT_EQ(GroupItemText(g42, 2), g42 + "   (2)");
  EXPECT_EQ(GroupItemText(g43, 2), std::string(42, 'h') + "...(2)");
  // 41 + 2 = 43 bytes is one too many, and a cut at 42 would split the character, so 41 bytes
  // stay.
  EXPECT_EQ(GroupItemText(std::string(41, 'i') + Gbk("你"), 3), std::string(41, 'i') + "...(3)");
}

// The group is what lies between the last two separators, or before a lone one: "C:\file.avi"
// gives "C:". A path ending in a separator names its last folder. With no separator, or the last
// one at index 0 or 1, the task is not listed.
TEST(TrayMenu, Groups) {
  struct Case {
    std::string path;
    bool listed;
    std::string group;
  } cases[] = {
      {"C:\\Down\\Movie\\a.avi", true, "Movie"},
      {"C:\\Down\\Movie\\", true, "Movie"},
      {"C:\\file.avi", true, "C:"},
      {"/home/u/Download/a.avi", true, "Download"},
      {"C:/mixed\\sep", true, "mixed"},
      {"\\a", false, ""},
      {"ab", false, ""},
      // 乗 is 81 5C and 億 83 7C: their trail bytes are no separators
      {"C:\\D\\" + Gbk("乗") + "x\\f", true, Gbk("乗") + "x"},
      {"C:\\" + Gbk("億乗") + "\\f", true, Gbk("億乗")},
  };
  for (const Case& c : cases) {
    std::string group;
    EXPECT_EQ(TaskGroup(c.path, group), c.listed) << c.path;
    if (c.listed) {
      EXPECT_EQ(group, c.group) << c.path;
    }
  }
}

// Task 3072 has a number that could be mistaken for a menu command, so item ids must come from
// their own range. Zeta is given first but Alpha is listed first, since groups are sorted by name,
// while tasks inside a group keep the order they came in.
TEST(TrayMenu, TasksGroupedSortedAndNumberedApartFromFixedItems) {
  std::vector<TaskEntry> tasks = {
      Task(3072, "exit-like.avi", "C:\\Down\\Zeta\\exit-like.avi"),
      Task(5, "b.avi", "C:\\Down\\Alpha\\b.avi", "http", 100),
      Task(9, "c.avi", "C:\\Down\\Alpha\\c.avi", "download", -1, -1),
      Task(11, "seed.avi", "C:\\Down\\Alpha\\seed.avi", "seed"),  // not a download
      Task(12, "", "C:\\Down\\Alpha\\x.avi"),                     // no name
      Task(13, "nogroup", "C:"),
  };
  TrayMenu m = BuildTrayMenu(tasks, nullptr);
  ASSERT_GE(m.nodes.size(), 3u);
  EXPECT_EQ(Texts(m.nodes).at(0), "Alpha   (2)");
  EXPECT_EQ(Texts(m.nodes).at(1), "Zeta   (1)");
  EXPECT_EQ(m.nodes[2].kind, MenuNode::Separator);
  const auto& alpha = m.nodes[0].children;
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha[0].picture, ItemPicture::Check);
  EXPECT_EQ(alpha[1].picture, ItemPicture::Bitmap137);
  std::map<uint32_t, bool> seen;
  for (const auto& [id, task] : m.taskOfItem) {
    EXPECT_GE(id, kFirstTaskItemId);
    seen[task] = true;
  }
  // Tasks 3072, 5 and 9 are left. The size is checked before the lookup below, because operator[]
  // would add a missing key.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[3072]);
  EXPECT_EQ(m.nodes[1].children[0].id == kIdExit, false);
}

// One row or more for each outcome of the picture choice. The fixed path puts the single task into
// group "D", so its item is the first child of node 0.
TEST(TrayMenu, Pictures) {
  struct Case {
    int percent, rate;
    uint32_t peers;
    const char* kind;
    ItemPicture picture;
  } cases[] = {
      {100, 5, 0, "http", ItemPicture::Check},         {40, -1, 3, "http", ItemPicture::Bitmap137},
      {40, -1, 0, "download", ItemPicture::Bitmap137}, {40, -1, 0, "http", ItemPicture::Bitmap135},
      {40, 800, 0, "http", ItemPicture::Bitmap134},    {-1, 800, 0, "http", ItemPicture::None},
  };
  for (const Case& c : cases) {
    TrayMenu m = BuildTrayMenu({Task(1, "f", "C:\\D\\f", c.kind, c.percent, c.rate, c.peers)}, nullptr);
    EXPECT_EQ(m.nodes[0].children.at(0).picture, c.picture) << c.percent << " " << c.rate << " " << c.kind;
  }
}

}  // namespace
}  // namespace perchlight
