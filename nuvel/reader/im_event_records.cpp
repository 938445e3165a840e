#include "nuvel/reader/im_event_records.h"

#include <cstring>

#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"

namespace {

QString FromGbk(std::string_view gbk) { return QString::fromStdString(plat::GbkToUtf8Lossy(gbk)); }

}  // namespace

QString TrimControls(const QString& text) {
  qsizetype b = 0, e = text.size();
  while (b < e && text[b].unicode() <= ' ') ++b;
  while (e > b && text[e - 1].unicode() <= ' ') --e;
  return text.mid(b, e - b);
}

QString ReadTextField(const char* field, size_t size) {
  return TrimControls(FromGbk(std::string_view(field, strnlen(field, size))));
}

TIMTextEvent ReadIMTextEvent(const instant_msg_info& record) {
  TIMTextEvent e;
  e.sender = ReadTextField(record.sender, sizeof record.sender);
  e.receiver = ReadTextField(record.receiver, sizeof record.receiver);
  e.time = ReadTextField(record.timeText, sizeof record.timeText);
  // The text ends at its first zero: the core pads the field after it.
  const std::string& text = record.text;
  e.text = TrimControls(FromGbk(std::string_view(text.data(), strnlen(text.data(), text.size()))));
  e.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  e.text.replace(QChar('\r'), QChar('\n'));
  // Trimmed as bytes: no GBK trail byte is a blank or a control character.
  std::string_view font(record.extra, strnlen(record.extra, sizeof record.extra));
  while (!font.empty() && static_cast<unsigned char>(font.front()) <= ' ') font.remove_prefix(1);
  while (!font.empty() && static_cast<unsigned char>(font.back()) <= ' ') font.remove_suffix(1);
  e.fontText = std::string(font);
  return e;
}

std::string ReadIMTextBytes(const instant_msg_info& record) {
  std::string_view text(record.text.data(), strnlen(record.text.data(), record.text.size()));
  // Trimmed as bytes: no GBK trail byte is a blank or a control character.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

namespace {

// Both friend records begin alike: the two names, then (after the operation) the remark.
template <class Record>
TFriendEvent ReadFriendNames(const Record& record) {
  TFriendEvent e;
  e.firstName = ReadTextField(record.firstName, sizeof record.firstName);
  e.secondName = ReadTextField(record.secondName, sizeof record.secondName);
  e.remark = ReadTextField(record.text, sizeof record.text);
  return e;
}

}  // namespace

TFriendEvent ReadFriendRequest(const FriendRequestRecord& record) { return ReadFriendNames(record); }

TFriendEvent ReadFriendAnswer(const FriendAnswerRecord& record) {
  TFriendEvent e = ReadFriendNames(record);
  e.accepted = record.accepted == 1;
  return e;
}
