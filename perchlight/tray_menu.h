#pragma once
// The tray menu as plain data: the downloading tasks grouped by folder, the speed-limit choices,
// about, browse and exit. The Qt side only draws it and reports the chosen identifier.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace perchlight {

inline constexpr uint16_t kIdExit = 3072, kIdAbout = 3074, kIdBrowse = 3094;
inline constexpr uint16_t kIdLimitNone = 3083, kIdLimit80 = 3084, kIdLimit60 = 3085, kIdLimit40 = 3086,
                          kIdLimit20 = 3087, kIdLimitAuto = 3088;
// Task items are numbered from here, apart from every fixed identifier.
inline constexpr uint16_t kFirstTaskItemId = 0x9000;
inline constexpr uint16_t kLastTaskItemId = 0xFFFF;

// Pictures of a task item.
enum class ItemPicture { None, Check, Bitmap134, Bitmap135, Bitmap137 };

struct MenuNode {
  enum Kind { Item, Separator, Submenu } kind = Item;
  std::string text;  // GBK
  uint16_t id = 0;
  bool checked = false;
  ItemPicture picture = ItemPicture::None;
  std::vector<MenuNode> children;
};

// What the menu needs of a task's last status report.
struct TaskEntry {
  uint32_t taskNumber = 0;
  std::string name, path, kind;  // GBK
  int32_t percent = -1;          // -1 not connected
  uint32_t peers = 0;
  int32_t receiveRate = -1;  // -1 unknown
};

struct TrayMenu {
  std::vector<MenuNode> nodes;
  std::map<uint16_t, uint32_t> taskOfItem;  // item identifier -> task number
};

// `limitText`: option\networklimit, null when it is missing.
TrayMenu BuildTrayMenu(const std::vector<TaskEntry>& tasks, const std::string* limitText);

// The item text of a task: the name padded to 28 bytes or cut to 25 (whole characters) with
// "...", then the percent or "not connected".
std::string TaskItemText(std::string_view name, int32_t percent);
std::string GroupItemText(std::string_view group, size_t count);
// The folder a task is listed under; false when its path has no separator after its second
// character. '/' counts as '\'; trail bytes of two-byte characters are never separators.
bool TaskGroup(std::string_view path, std::string& group);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
size_t CutWholeCharacters(std::string_view text, size_t limit);

}  // namespace perchlight
