/*
 * Moves texts between the dialogs' QStrings and the fixed-width GBK fields of an account_info.
 * FillAccountRecord clears the record and sends each text through PutAccountText, which cuts it
 * with CutGbkText; AccountText reads a field back. The province functions supply the combo box
 * items and find a name among them.
 */
#include "nuvel/reader/account_record.h"

#include <QStringList>
#include <cstring>

#include "platform/codepage.h"

std::string CutGbkText(const std::string& gbk, size_t limit) {
  size_t end = 0;
  while (end < gbk.size()) {
    // A lead byte takes the next byte with it; one at the very end counts as a single byte. With
    // two double-byte characters and a limit of 3, end reaches 2, then 2 + 2 exceeds 3 and 2 bytes
    // are returned.
    const size_t width = plat::IsDBCSLeadByte(static_cast<uint8_t>(gbk[end])) && end + 1 < gbk.size() ? 2 : 1;
    if (end + width > limit) break;
    end += width;
  }
  return gbk.substr(0, end);
}

void PutAccountText(char* field, size_t fieldSize, size_t limit, const QString& text) {
  if (fieldSize == 0) return;
  // Keeps one byte for the closing zero. A size of 0 has already returned, so the subtraction
  // cannot wrap.
  limit = std::min(limit, fieldSize - 1);
  const std::string gbk = CutGbkText(plat::Utf8ToGbkLossy(text.trimmed().toStdString()), limit);
  // Supplies the closing zero, which copy does not write, and clears what a longer earlier text
  // left behind.
  std::memset(field, 0, fieldSize);
  gbk.copy(field, gbk.size());
}

QString AccountText(const char* field, size_t fieldSize) {
  return QString::fromStdString(plat::GbkToUtf8Lossy(std::string(field, strnlen(field, fieldSize))));
}

void FillAccountRecord(account_info& r, const TAccountTexts& t) {
  r.Clear();
  const auto put = [](auto& field, size_t limit, const QString& text) {
    // sizeof gives the field's width only because put takes the array by reference; a pointer
    // parameter would give the size of a pointer.
    PutAccountText(field, sizeof field, limit, text);
  };
  put(r.e164Name, 15, t.id);
  put(r.password, 31, t.password);
  put(r.name, 127, t.name);
  put(r.nickName, 127, t.nickName);
  put(r.birthDate, 15, t.birth);
  put(r.province, 31, t.province);
  put(r.city, 31, t.city);
  put(r.officePhone, 31, t.officeTel);
  put(r.homePhone, 31, t.homeTel);
  put(r.mobilePhone, 31, t.mobile);
  put(r.homePage, 127, t.homeUrl);
  put(r.email, 127, t.email);
  put(r.pwdQuestion, 127, t.question);
  put(r.pwdAnswer, 127, t.answer);
  r.sex = t.sexItem == 0 ? 0 : 1;
}

int FindProvinceItem(const QStringList& items, const QString& province) {
  const QString wanted = province.trimmed();
  for (int i = 0; i < items.size(); ++i)
    if (items[i].trimmed() == wanted) return i;
  return -1;
}

namespace {
QStringList Split(const char* utf8) { return QString::fromUtf8(utf8).split(QLatin1Char('|')); }
}  // namespace

QStringList RegistrationProvinces() {
  return Split(
      "北京|上海|天津|重庆 "
      "|安徽|福建|甘肃|广东|广西壮族自治区|贵州|河北|黑龙江|河南|湖北|湖南|吉林|江西|江苏|"
      "辽宁|内蒙古|宁夏回族自治区|山东|陕西|山西|四川|云南|浙江|台湾|青海|西藏|新疆|香港|澳门 ");
}

// The order differs from the registration list, so an index must not be carried from one to the
// other: "广西壮族自治区" is item 8 there and 26 here. Some items end in a blank, which FindProvinceItem
// trims.
QStringList ProfileProvinces() {
  return Split(
      "北京|上海|天津|重庆 "
      "|安徽|福建|甘肃|广东|贵州|河北|黑龙江|河南|湖北|湖南|吉林|江西|江苏|辽宁|山东|陕西|"
      "山西|四川|云南|浙江|台湾|青海 |广西壮族自治区|内蒙古|宁夏回族自治区|西藏|新疆 |香港|澳门 ");
}
