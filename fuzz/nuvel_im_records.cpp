// The IM event records as the reader reads them: fields filled to the brim without a
// terminator, any bytes in the texts. Texts come out trimmed, and no longer than their fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/field_fill.h"
#include "nuvel/reader/im_event_records.h"
#include "rosterly/NodeRecords.h"

namespace {

// The first byte modulo 3 picks the record: 0 an instant message, 1 a friend answer, 2 a friend
// request, filled from the bytes after it. The matching reader turns the record into an event, and
// a text that breaks the expected limits traps. Trimmed looks only at the two end characters and
// counts everything up to the space as blank; an empty text passes.
bool Trimmed(const QString& s) {
  return s.isEmpty() || (s.front().unicode() > ' ' && s.back().unicode() > ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 3;
  ++data;
  --size;
  if (kind == 0) {
    instant_msg_info m;
    Fill(m.sender, sizeof m.sender, data, size);
    Fill(m.receiver, sizeof m.receiver, data, size);
    Fill(m.timeText, sizeof m.timeText, data, size);
    Fill(m.extra, sizeof m.extra, data, size);
    m.text.assign(reinterpret_cast<const char*>(data), size);
    const TIMTextEvent e = ReadIMTextEvent(m);
    if (!Trimmed(e.sender) || !Trimmed(e.receiver) || !Trimmed(e.time) || !Trimmed(e.text)) __builtin_trap();
    if (e.sender.size() > 32 || e.time.size() > 32 || e.fontText.size() > sizeof m.extra) __builtin_trap();
    if (e.text.contains(QChar('\r')) || e.text.size() > static_cast<qsizetype>(size)) __builtin_trap();
    return 0;
  }
  FriendAnswerRecord a;
  Fill(a.firstName, sizeof a.firstName, data, size);
  Fill(a.secondName, sizeof a.secondName, data, size);
  Fill(a.text, sizeof a.text, data, size);
  a.accepted = size > 0 ? data[0] : 0;
  // A request is copied from the answer's filled fields, by array size because there may be no
  // terminator to stop at.
  const TFriendEvent e = kind == 1 ? ReadFriendAnswer(a) : [&] {
    FriendRequestRecord r;
    std::memcpy(r.firstName, a.firstName, sizeof r.firstName);
    std::memcpy(r.secondName, a.secondName, sizeof r.secondName);
    std::memcpy(r.text, a.text, sizeof r.text);
    return ReadFriendRequest(r);
  }();
  if (!Trimmed(e.firstName) || !Trimmed(e.secondName) || !Trimmed(e.remark)) __builtin_trap();
  // Only the byte 1 means accepted: 2 must read as false. Requests carry no such byte, so kind 2
  // skips the comparison.
  if (e.firstName.size() > 48 || e.remark.size() > 128 || (kind == 1 && e.accepted != (a.accepted == 1)))
    __builtin_trap();
  return 0;
}
