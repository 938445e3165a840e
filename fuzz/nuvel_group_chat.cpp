// What peers and the tracker hand the group chat and the friend list: message texts with a font
// prefix and escapes, the tracker's joined reader names, and profile and friend records filled
// to the brim. Nothing reads past its input; what comes out stays within bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/field_fill.h"
#include "nuvel/reader/account_record.h"
#include "nuvel/reader/friend_list.h"
#include "nuvel/reader/group_chat_text.h"
#include "rosterly/NodeRecords.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 3;
  ++data;
  --size;
  if (kind == 0) {
    const std::string received(reinterpret_cast<const char*>(data), size);
    std::string text = received;
    TGroupFont font;
    const bool prefixed = DecodeFontPrefix(text, &font);
    if (!prefixed && text != received) __builtin_trap();
    if (prefixed && text.size() >= received.size()) __builtin_trap();
    if (font.size < kMinPrefixSize || font.size > kMaxPrefixSize || font.name.size() > kMaxPrefixNameBytes)
      __builtin_trap();
    const std::string shown = UnescapeText(text);
    if (shown.size() > text.size()) __builtin_trap();
    // What we send reads back as it was typed.
    if (UnescapeText(EscapeHashes(received)) != received) __builtin_trap();
    std::string sent = EncodeFontPrefix(font) + EscapeHashes(received);
    TGroupFont back;
    DecodeFontPrefix(sent, &back);
    if (back != font || UnescapeText(sent) != received) __builtin_trap();
    return 0;
  }
  if (kind == 1) {
    const size_t limit = size > 0 ? data[0] % 8 : 0;
    const auto names = SplitReaderNames(reinterpret_cast<const char*>(data), size, limit);
    if (names.size() > limit) __builtin_trap();
    size_t total = 0;
    for (const std::string& n : names) {
      if (n.empty() || n.find(';') != std::string::npos) __builtin_trap();
      total += n.size();
    }
    if (total > size) __builtin_trap();
    return 0;
  }
  account_info record;
  for (size_t i = 0; i < account_info::kTextCount; ++i) {
    size_t fieldSize = 0;
    char* field = record.Text(i, fieldSize);
    Fill(field, fieldSize, data, size);
    if (AccountText(field, fieldSize).size() > static_cast<qsizetype>(fieldSize)) __builtin_trap();
  }
  const int state = size > 0 ? static_cast<int8_t>(data[0]) : 0;
  const int face = size > 1 ? static_cast<int8_t>(data[1]) : 0;
  const int picture = StatePicture(face, state);
  if (picture < 0 || picture >= 4 * kFaceCount || ShownState(state) > usLeave) __builtin_trap();
  if (StatusCaption(state).isEmpty() || !StatusNoticeText(state, "x").startsWith("x ")) __builtin_trap();
  const QString name = AccountText(record.e164Name, sizeof record.e164Name);
  const QString node = FriendNodeText(name, AccountText(record.pwdAnswer, sizeof record.pwdAnswer));
  if (!node.startsWith(name) || !node.endsWith(')')) __builtin_trap();
  return 0;
}
