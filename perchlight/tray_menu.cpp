/*
 * Builds the tray menu as a tree of plain nodes from a list of tasks and the stored speed choice.
 * Tasks that can be listed are gathered by the folder in their path, one submenu per folder, and
 * the speed choices and fixed items follow. Item ids are handed out in sequence, and taskOfItem
 * leads from an id back to its task. Names and paths are GBK, where a character's second byte can
 * equal a backslash, so scanning and cutting go by whole characters.
 */
#include "perchlight/tray_menu.h"

#include <cstdio>

#include "platform/codepage.h"

namespace perchlight {
namespace {

std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

// Positions of the separators of a GBK path, walking whole characters.
std::vector<size_t> SeparatorPositions(std::string_view path) {
  std::vector<size_t> out;
  for (size_t i = 0; i < path.size(); ++i) {
    auto b = static_cast<uint8_t>(path[i]);
    // Steps over the trail byte: 乗 is 81 5C, and its 5C must not count as a backslash. A lead byte
    // at the very end has no partner and is treated as a single byte.
    if (plat::IsDBCSLeadByte(b) && i + 1 < path.size()) {
      ++i;
      continue;
    }
    if (b == '\\' || b == '/') out.push_back(i);
  }
  return out;
}

// The order of the tests matters. A finished task gets the check mark whatever its rate, and with
// a rate of -1 the percentage is not looked at, so None is left for an unknown percentage with a
// known rate.
ItemPicture PictureOf(const TaskEntry& t) {
  if (t.percent == 100) return ItemPicture::Check;
  if (t.receiveRate == -1)
    return (t.peers > 0 || t.kind == "download") ? ItemPicture::Bitmap137 : ItemPicture::Bitmap135;
  return t.percent != -1 ? ItemPicture::Bitmap134 : ItemPicture::None;
}

MenuNode Item(std::string text, uint16_t id, bool checked = false) {
  MenuNode n;
  n.text = std::move(text);
  n.id = id;
  n.checked = checked;
  return n;
}
MenuNode Separator() {
  MenuNode n;
  n.kind = MenuNode::Separator;
  return n;
}

}  // namespace

// Returns the largest byte count within the limit that ends between characters. With 24 letters
// before a two-byte character and a limit of 25, 24 + 2 exceeds it and the result is 24.
size_t CutWholeCharacters(std::string_view text, size_t limit) {
  size_t i = 0;
  while (i < text.size()) {
    size_t width = (plat::IsDBCSLeadByte(static_cast<uint8_t>(text[i])) && i + 1 < text.size()) ? 2 : 1;
    if (i + width > limit) break;
    i += width;
  }
  return i;
}

// Widths are in bytes. Names under 28 are padded so that their percentages start at byte 30;
// longer ones keep at most 25 bytes before the dots. A percent of -1 shows the "not connected"
// text instead.
std::string TaskItemText(std::string_view name, int32_t percent) {
  std::string tail = percent == -1 ? Gbk("未连接") : std::to_string(percent) + "%";
  std::string text;
  if (name.size() < 28) {
    text = std::string(name);
    text.resize(28, ' ');
    text += "  ";
  } else {
    text = std::string(name.substr(0, CutWholeCharacters(name, 25)));
    text += "...   ";
  }
  return text + tail;
}

std::string GroupItemText(std::string_view group, size_t count) {
  if (group.size() < 43) return std::string(group) + "   (" + std::to_string(count) + ")";
  return std::string(group.substr(0, CutWholeCharacters(group, 42))) + "...(" + std::to_string(count) + ")";
}

// Leaves group untouched when it returns false. In "C:\Down\Movie\a.avi" the separators are at 2,
// 7 and 13, so the group is the five bytes from 8, "Movie".
bool TaskGroup(std::string_view path, std::string& group) {
  std::vector<size_t> seps = SeparatorPositions(path);
  if (seps.empty() || seps.back() <= 1) return false;
  size_t last = seps.back();
  size_t from = seps.size() >= 2 ? seps[seps.size() - 2] + 1 : 0;
  group = std::string(path.substr(from, last - from));
  return true;
}

TrayMenu BuildTrayMenu(const std::vector<TaskEntry>& tasks, const std::string* limitText) {
  TrayMenu menu;
  // The pointers refer to elements of tasks, which outlives this map.
  std::map<std::string, std::vector<const TaskEntry*>> groups;  // byte order of the names
  for (const TaskEntry& t : tasks) {
    if (t.taskNumber == 0 || t.name.empty() || t.path.empty()) continue;
    if (t.kind != "http" && t.kind != "download" && t.kind != "finished") continue;
    std::string group;
    if (!TaskGroup(t.path, group)) continue;
    groups[group].push_back(&t);
  }
  // Ids are counted apart from task numbers, because a task number may equal the id of a fixed
  // item such as exit.
  uint32_t nextId = kFirstTaskItemId;
  for (const auto& [name, members] : groups) {
    MenuNode sub;
    sub.kind = MenuNode::Submenu;
    sub.text = GroupItemText(name, members.size());
    for (const TaskEntry* t : members) {
      if (nextId > kLastTaskItemId) break;
      MenuNode item = Item(TaskItemText(t->name, t->percent), static_cast<uint16_t>(nextId));
      item.picture = PictureOf(*t);
      menu.taskOfItem[item.id] = t->taskNumber;
      ++nextId;
      sub.children.push_back(std::move(item));
    }
    menu.nodes.push_back(std::move(sub));
  }
  // Without task items the menu starts directly with the speed submenu, so no line is drawn above
  // it.
  if (!menu.taskOfItem.empty()) menu.nodes.push_back(Separator());

  // A null limitText means nothing is stored and counts as unlimited. "0" to "4" index the table,
  // so "3" ticks 60%; other text, the empty string included, ticks automatic.
  int checkedId = kIdLimitNone;
  if (limitText) {
    static const uint16_t kByChoice[] = {kIdLimitNone, kIdLimit20, kIdLimit40, kIdLimit60, kIdLimit80};
    const std::string& v = *limitText;
    // The length is tested first, so v[0] is not read from an empty string, and the digit range
    // keeps the index inside the five entries.
    bool oneDigit = v.size() == 1 && v[0] >= '0' && v[0] <= '4';
    checkedId = oneDigit ? kByChoice[v[0] - '0'] : kIdLimitAuto;
  }
  MenuNode speed;
  speed.kind = MenuNode::Submenu;
  speed.text = Gbk("速度限制模式");
  speed.children.push_back(Item(Gbk("无限制"), kIdLimitNone, checkedId == kIdLimitNone));
  speed.children.push_back(Separator());
  speed.children.push_back(Item("80%", kIdLimit80, checkedId == kIdLimit80));
  speed.children.push_back(Item("60%", kIdLimit60, checkedId == kIdLimit60));
  speed.children.push_back(Item("40%", kIdLimit40, checkedId == kIdLimit40));
  speed.children.push_back(Item("20%", kIdLimit20, checkedId == kIdLimit20));
  speed.children.push_back(Separator());
  speed.children.push_back(Item(Gbk("自动模式"), kIdLimitAuto, checkedId == kIdLimitAuto));
  menu.nodes.push_back(std::move(speed));
  menu.nodes.push_back(Separator());
  menu.nodes.push_back(Item(Gbk("关于Nuvel…"), kIdAbout));
  menu.nodes.push_back(Item(Gbk("浏览视频网站…"), kIdBrowse));
  menu.nodes.push_back(Separator());
  menu.nodes.push_back(Item(Gbk("退出(&X)"), kIdExit));
  return menu;
}

}  // namespace perchlight
