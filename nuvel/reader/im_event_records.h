#pragma once
// The records of the IM events as the reader takes them: each text read within its field up to
// its first zero, GBK turned into Unicode (bad bytes as U+FFFD) and trimmed of blanks and
// control characters at both ends. The records are valid only during the event: what is kept
// is copied here.
#include <QString>
#include <cstddef>
#include <string>

struct instant_msg_info;
struct FriendRequestRecord;
struct FriendAnswerRecord;

// Event 310.
struct TIMTextEvent {
  QString sender, receiver, time;
  QString text;          // line breaks as '\n'
  std::string fontText;  // the sender's font text, GBK as it came
};
TIMTextEvent ReadIMTextEvent(const instant_msg_info& record);
// The message text of event 310 as it came (GBK), up to its first zero and trimmed.
std::string ReadIMTextBytes(const instant_msg_info& record);

// Events 315 and 317: the two names and the remark; `accepted` for 317.
struct TFriendEvent {
  QString firstName, secondName, remark;
  bool accepted = false;
};
TFriendEvent ReadFriendRequest(const FriendRequestRecord& record);
TFriendEvent ReadFriendAnswer(const FriendAnswerRecord& record);

// A text field of `size` bytes: up to its first zero, trimmed, as Unicode.
QString ReadTextField(const char* field, size_t size);
// Trims blanks and control characters at both ends.
QString TrimControls(const QString& text);
