#pragma once
// The records of the IM node client and their wire forms: the login record, the account record,
// the OEM record, one instant message, a stored message, and the records of the friend request
// and answer events. Texts are GBK and NUL-terminated inside their fields. Addresses and ports
// are kept byte for byte as received (network order).
#include <cstddef>
#include <cstdint>
#include <string>

#include "rosterly/export.h"

// The encoding buffer a record reuses for its wire form, grown as needed. Copies of a record
// never share it: a copy starts without one.
class ROSTERLY_API CEncodeBuffer {
 public:
  CEncodeBuffer() = default;
  ~CEncodeBuffer();
  CEncodeBuffer(const CEncodeBuffer&) noexcept {}
  // The record assigned to keeps its own buffer: there is nothing to take from `other`.
  CEncodeBuffer& operator=(const CEncodeBuffer& other) noexcept {
    if (&other == this) return *this;
    return *this;
  }

  // At least `size` bytes; null when `size` is over 65535 (the size field is 16-bit).
  unsigned char* Reserve(size_t size);
  const unsigned char* Data() const { return data_; }
  uint16_t Size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  uint16_t size_ = 0;
};

// Presence (attribute 235, 8-bit); every value above 0 counts as online.
enum ENODESTATE : int32_t { NODE_OFFLINE = 0, NODE_ONLINE = 1, NODE_BUSY = 2, NODE_AWAY = 3 };

// Friendship operation (attribute 244, 8-bit): 0 asks another user to become a friend, 2 removes
// a friend; other values are carried as received.
enum EFriendType : int32_t { FRIEND_ADD = 0, FRIEND_REMOVE = 2 };

// Login record. Wire form: four 8-bit lengths (E164 name, second name, password, text), the four
// texts without terminators in that order, the flag byte.
struct ROSTERLY_API user_base_info {
  CEncodeBuffer encodeBuffer;
  char e164Name[16] = {};
  char secondName[128] = {};
  char password[32] = {};
  char text[128] = {};
  uint8_t flag = 0;

  // The wire form in the record's buffer; false when it cannot be made.
  bool Encode(const unsigned char*& data, uint32_t& length);
  // Refuses a value whose lengths do not add up to its size exactly and an E164 name over 15
  // characters; other texts are cut to their field.
  bool Decode(const unsigned char* data, size_t size);
};

// Account record. Wire form (32 + the text lengths bytes): the 14 text lengths, flag A, flag B,
// sex, flag C, flag D, login flag, the two address pairs (4 + 2 bytes each), the 14 texts.
struct ROSTERLY_API account_info {
  static constexpr size_t kTextCount = 14;
  static constexpr size_t kFixedSize = 32;

  CEncodeBuffer encodeBuffer;
  char name[128] = {};
  char password[32] = {};
  char nickName[128] = {};
  char birthDate[16] = {};
  char province[32] = {};
  char city[32] = {};
  char officePhone[32] = {};
  char homePhone[32] = {};
  char mobilePhone[32] = {};
  char e164Name[16] = {};  // the login id
  char homePage[128] = {};
  char email[128] = {};
  char pwdQuestion[128] = {};
  char pwdAnswer[128] = {};
  uint8_t flagA = 0;
  uint8_t flagB = 0;
  uint8_t sex = 0;  // 0 male, 1 female
  uint8_t loginFlag = 0;
  uint8_t loaded = 0;  // filled from the server; never sent
  uint8_t flagC = 0;
  uint8_t flagD = 0;
  uint32_t liaisonAddr = 0;  // address pair 1: the server through which the user is reached
  uint16_t liaisonPort = 0;
  uint32_t peerAddr = 0;  // address pair 2: the user's own address as the server sees it
  uint16_t peerPort = 0;

  // Text `index` (0 to 13, in wire order) and its field size.
  char* Text(size_t index, size_t& fieldSize);
  const char* Text(size_t index, size_t& fieldSize) const;

  bool Encode(const unsigned char*& data, uint32_t& length);
  // Empties the record first (loaded flag included). Refuses a value shorter than 32 + the
  // lengths and an E164 name over 15 characters; other texts are cut to their field.
  bool Decode(const unsigned char* data, size_t size);
  // Back to the state at creation; the encoding buffer stays.
  void Clear();
};

// OEM record received at login (attribute 805). Wire form: 16-bit total length (little-endian,
// equal to the value's length), the 32-bit code (little-endian), five texts, each a 16-bit
// little-endian length and its bytes.
struct ROSTERLY_API tagOEMInfo {
  uint32_t oemCode = 0;
  char text1[50] = {};
  char text2[100] = {};
  char siteAddress[100] = {};
  char text4[100] = {};
  char productTitle[100] = {};

  // A text is taken only when its length fits in the bytes that remain; false when the total
  // disagrees with `size` or the code is cut short.
  bool Decode(const unsigned char* data, size_t size);
};

// One instant message. Attribute 203: 8-bit lengths of sender, receiver and time text, the 16-bit
// big-endian length of the message text, the four texts. Attribute 243: 16-bit little-endian
// total (extra length + 4), 16-bit little-endian extra length, the extra text.
struct ROSTERLY_API instant_msg_info {
  static constexpr size_t kMaxText = 65535;

  CEncodeBuffer encodeBuffer;
  uint16_t textCapacity = 512;
  CEncodeBuffer extraBuffer;
  char sender[32] = {};
  char receiver[32] = {};
  char timeText[32] = {};  // "%04d-%02d-%02d %02d:%02d:%02d", the sender's local time
  char extra[128] = {};    // formatting information of the chat window
  std::string text;        // the message

  instant_msg_info();
  void SetText(const char* message);
  const char* Text() const { return text.c_str(); }

  // False for a message text over 65535 bytes.
  bool Encode(const unsigned char*& data, uint32_t& length);
  // Refuses a value whose size is not exactly 5 + the lengths and a sender, receiver or time
  // text over 31 characters.
  bool Decode(const unsigned char* data, size_t size);
  bool EncodeExtra(const unsigned char*& data, uint32_t& length);
  // Needs the value to hold the total and the extra text to fit; keeps at most 127 characters.
  bool DecodeExtra(const unsigned char* data, size_t size);
};

// A stored message.
struct ROSTERLY_API instant_msg {
  uint32_t id = 0;
  char name[16] = {};
  instant_msg_info info;
};

// Event 315: another user asks to become a friend.
struct ROSTERLY_API FriendRequestRecord {
  uint32_t reserved = 0;
  char firstName[48] = {};  // the user who asks
  char secondName[48] = {};
  uint16_t operation = 0;  // EFriendType
  char text[128] = {};
};

// Event 317: the answer to our friend request.
struct ROSTERLY_API FriendAnswerRecord {
  uint32_t reserved = 0;
  char firstName[48] = {};
  char secondName[48] = {};
  uint16_t operation = 0;
  char text[128] = {};
  uint16_t accepted = 0;  // non-zero: the other user accepted
};

namespace rosterly {
// Copies at most `fieldSize - 1` bytes of `text` (`length` bytes, not terminated) into `field`
// and ends it with a NUL, cutting before a GBK lead byte whose trail byte would not fit.
ROSTERLY_API void CopyGbkText(char* field, size_t fieldSize, const char* text, size_t length);
// The same for a NUL-terminated text (null: empty).
ROSTERLY_API void CopyGbkText(char* field, size_t fieldSize, const char* text);
}  // namespace rosterly
