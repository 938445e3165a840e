// The node client's friend list, presence, friendship requests and answers, and instant
// messages.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "rosterly/NodeClient.h"
#include "rosterly/NodeFrames.h"
#include "rosterly/UIManager.h"

using namespace rosterly;

namespace {
constexpr auto Code(int code) { return static_cast<COMM_CONST::_cmd_code>(code); }
CUIManager* UI() { return CUIManager::instance(); }

// Maps a state byte from the wire to the enum: 2 stays 2, while 0 or 7 becomes NODE_OFFLINE. The
// two handlers that add a friend after a friendship answer use it.
ENODESTATE KnownState(uint8_t value) {
  return value >= 1 && value <= 3 ? static_cast<ENODESTATE>(value) : NODE_OFFLINE;
}

// The first attribute of `type` as a text cut to the field.
void TextAttribute(const CCommFrame& frame, uint16_t type, char* field, size_t fieldSize) {
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  // Cleared before the lookup, because callers pass uninitialized arrays and a frame without the
  // attribute must still give an empty text.
  field[0] = '\0';
  if (frame.GetAttributeByType(type, value, length)) {
    CopyGbkText(field, fieldSize, reinterpret_cast<const char*>(value), length);
  }
}

// The friend's account record of attribute 202 (the `index`-th one).
bool FriendRecord(const CCommFrame& frame, uint16_t index, account_info& record, bool& present) {
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  // `present` lets callers tell a missing record from one that does not decode; the friend list
  // reply ends its loop on the first and fails on the second.
  present = frame.GetNthAttributeByType(index, kFriendInfo, value, length);
  return present && record.Decode(value, length);
}

// The two names of a friendship request or answer; false unless there are two.
bool TwoNames(const CCommFrame& frame, char (&first)[48], char (&second)[48]) {
  // Both names have the same attribute type, so only their position tells them apart. With fewer
  // than two, neither buffer is touched.
  if (frame.GetAttributeCount(kName) < 2) return false;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  if (!frame.GetNthAttributeByType(0, kName, value, length)) return false;
  CopyGbkText(first, sizeof first, reinterpret_cast<const char*>(value), length);
  if (!frame.GetNthAttributeByType(1, kName, value, length)) return false;
  CopyGbkText(second, sizeof second, reinterpret_cast<const char*>(value), length);
  return true;
}
}  // namespace

// ---- the list ----

CFriend* CNodeClient::FindFriend(const char* name) {
  // Compares the whole name, case included, and returns the first match. The entry stays owned by
  // the list: the pointer dangles once DelFriend, ClearFriends or a new friend list reply deletes
  // it, so do not hold it across an operation that pumps messages.
  if (name == nullptr) return nullptr;
  for (CFriend* f : friends_) {
    if (std::strcmp(f->info.e164Name, name) == 0) return f;
  }
  return nullptr;
}

// Looks the entry up by address without reading through the pointer, so null or a pointer that is
// not in the list is ignored. The entry is deleted here; callers must not use it afterwards.
void CNodeClient::DelFriend(CFriend* entry) {
  auto it = std::find(friends_.begin(), friends_.end(), entry);
  if (it == friends_.end()) return;
  friends_.erase(it);
  delete entry;
}

void CNodeClient::ClearFriends() {
  for (CFriend* f : friends_) delete f;
  friends_.clear();
}

// Returns without waiting. The list changes later, when the 309 reply reaches
// HandleQueryFriendListRsp, which then tells the UI with event 2004.
void CNodeClient::QueryFriendList() {
  CCommFrame* frame = NewFrame(308);
  AddText(*frame, kName, proxy_ != nullptr ? proxy_->GetE164Name() : own_.e164Name);
  if (CRequest* r = CRequest::BuildRequest(frame, Code(309), this, 0, false)) r->SendToRc();
}

RSPTYPE CNodeClient::HandleQueryFriendListRsp(const CCommFrame*, const CCommFrame* reply) {
  Log()->Trace(1, "HandleQueryFriendListRsp\n");
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  // A refusal counts as a handled reply and returns 1. It has to be checked before ClearFriends,
  // so that the old list survives it.
  if (status != 0) {
    Log()->Trace("Query Friend List Failed\n");
    return 1;
  }
  ClearFriends();
  char text[64];
  // The reply carries one text for the whole list, and each entry gets a copy of it; only the
  // states are given per friend.
  TextAttribute(*reply, kText, text, sizeof text);
  const uint16_t count = reply->GetAttributeCount(kFriendInfo);
  for (uint16_t i = 0; i < count; ++i) {
    // Until release() hands it to the list, the entry is freed by any early way out of the loop.
    auto entry = std::make_unique<CFriend>();
    bool present = false;
    if (!FriendRecord(*reply, i, entry->info, present)) {
      if (!present) {
        Log()->Trace(3, "HandleQueryFriendListRsp Invalid Frm GetAttributeByType decode error!\n");
        break;
      }
      Log()->Trace(3, "HandleQueryFriendListRsp Invalid Frm FRIEND_INFO decode error!\n");
      return -1;
    }
    // Record i belongs to state i, by position alone. With three records and two states the third
    // pass stops here, two friends stay in the list and the UI is still notified.
    const unsigned char* value = nullptr;
    uint32_t length = 0;
    if (!reply->GetNthAttributeByType(i, kState, value, length) || length < 1) break;
    entry->state = static_cast<ENODESTATE>(value[0]);
    std::memcpy(entry->stateText, text, sizeof text);
    friends_.push_back(entry.release());
  }
  UI()->NotifyMainUI(Code(2004), 0);
  return 1;
}

// ---- presence ----

void CNodeClient::HandleOnOffLineInd(const CCommFrame& frame) {
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  // Only the presence of the name attribute is checked. The friend is identified by the name
  // inside the account record read next.
  if (!frame.GetAttributeByType(kName, value, length)) {
    Log()->Trace(3, "HandleOnOffLineInd Invalid Frm E164NAME ,not founded!\n");
    return;
  }
  account_info record;
  bool present = false;
  if (!FriendRecord(frame, 0, record, present)) {
    Log()->Trace(3, present ? "HandleOnOffLineInd Invalid Frm FRIEND_INFO decode error!\n"
                            : "HandleOnOffLineInd Invalid Frm FRIEND_INFO ,not founded!\n");
    return;
  }
  const char* own = proxy_ != nullptr ? proxy_->GetE164Name() : own_.e164Name;
  // A notice about the user's own account stops here, so it adds no friend entry and opens no
  // tunnel.
  if (std::strcmp(record.e164Name, own) == 0) return;
  // Code 349 means online by itself and other codes mean offline, except 365, which carries the
  // state as a byte: 365 with a 2 gives state 2.
  ENODESTATE state = frame.GetCmdCode() == 349 ? NODE_ONLINE : NODE_OFFLINE;
  if (frame.GetCmdCode() == 365) {
    uint8_t given = 0;
    if (!frame.GetU8Attribute(kState, given)) {
      Log()->Trace(3, "HandleOnOffLineInd Invalid Frm State error!\n");
      return;
    }
    state = static_cast<ENODESTATE>(given);
  }
  char text[64];
  TextAttribute(frame, kText, text, sizeof text);
  Log()->Trace(1, "HandleOnOffLineInd e164:%s state :%d!\n", record.e164Name, static_cast<int>(state));
  CFriend* entry = FindFriend(record.e164Name);
  ENODESTATE previous = NODE_OFFLINE;
  if (entry != nullptr) {
    // For a known friend only the addresses are taken over; the rest of the stored record stays.
    // They must be set before OnFriendStateChanged, which builds the tunnel from them.
    entry->info.liaisonAddr = record.liaisonAddr;
    entry->info.liaisonPort = record.liaisonPort;
    entry->info.peerAddr = record.peerAddr;
    entry->info.peerPort = record.peerPort;
    previous = entry->state;
  } else {
    // A name not yet listed becomes a new entry. `previous` is still offline, so an online notice
    // counts as a change and opens a tunnel.
    entry = new CFriend();
    entry->info = record;
    friends_.push_back(entry);
  }
  entry->state = state;
  std::memcpy(entry->stateText, text, sizeof text);
  // Needs the new state already in the entry and the old one in `previous`, since it compares the
  // two.
  OnFriendStateChanged(entry, previous);
  // The receiver copies the name; the entry may go while the event is handled.
  char name[sizeof record.e164Name];
  std::memcpy(name, record.e164Name, sizeof name);
  UI()->NotifyMainUI(Code(2001), reinterpret_cast<long>(name));
}

void CNodeClient::OnFriendStateChanged(CFriend* entry, ENODESTATE previous) {
  if (entry == nullptr || proxy_ == nullptr) return;
  const char* name = entry->info.e164Name;
  Log()->Trace(1, "OnFriendStateChagne e164:%s state :%d oldstate :%d!\n", name,
               static_cast<int>(entry->state), static_cast<int>(previous));
  // Only a crossing between offline and online touches the tunnel: a change from 1 to 3 returns
  // here, offline to 2 creates one, and 2 to offline removes it.
  if ((entry->state > 0) == (previous > 0)) return;
  if (entry->state > 0) {
    p2p_createinfo info;
    CopyGbkText(info.name, sizeof info.name, name);
    info.liaisonAddr = entry->info.liaisonAddr;
    info.liaisonPort = entry->info.liaisonPort;
    info.peerAddr = entry->info.peerAddr;
    info.peerPort = entry->info.peerPort;
    Log()->Trace(1, "TryCreateP2PTunnalForNeighbour e164:%s state :%d oldstate :%d!\n", name,
                 static_cast<int>(entry->state), static_cast<int>(previous));
    proxy_->TryCreateP2PTunnalForNeighbour(&info, 0);
  } else {
    Log()->Trace(1, "RemoveTunnalForNeighbour e164:%s state :%d oldstate :%d!\n", name,
                 static_cast<int>(entry->state), static_cast<int>(previous));
    proxy_->RemoveTunnalForNeighbour(name, 0);
  }
}

int CNodeClient::ChangeUserState(ENODESTATE state, char* text) {
  const char* wanted = text != nullptr ? text : "";
  // Skips the server when nothing differs from the last accepted state and text. The stored text
  // is cut to its 64-byte field, so an 80-character text never compares equal and is sent again
  // each time.
  if (state == ownState_ && std::strcmp(wanted, ownStateText_) == 0) return 1;
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  CCommFrame* frame = NewFrame(363);
  AddText(*frame, kName, proxy_->GetE164Name());
  frame->AddU8Attribute(kState, static_cast<uint8_t>(state));
  if (wanted[0] != '\0') AddText(*frame, kText, wanted);
  const int result = Request(frame, 364);
  // The own state is stored only after the server accepted it. After a refusal (-1) or no reply
  // (-2) the old values stay, and a second call with the same arguments is sent again.
  if (result != 1) return result;
  ownState_ = state;
  CopyGbkText(ownStateText_, sizeof ownStateText_, wanted);
  return 1;
}

// The result becomes the return value of the Request call waiting in ChangeUserState: status 0
// gives 1, status 5 gives -1. Storing the state is left to that caller, which still holds the
// requested values.
RSPTYPE CNodeClient::HandleChangeUserStateRsp(const CCommFrame*, const CCommFrame* reply) {
  return StatusOnlyResult(*reply);
}

// ---- friendship ----

int CNodeClient::ModifyFriendShip(const char* name, EFriendType operation, const char* text) {
  if (name == nullptr || name[0] == '\0') return -1;
  // Removing somebody who is not listed counts as done. This comes before the contact check, so it
  // succeeds even without a connection.
  if (operation == FRIEND_REMOVE && FindFriend(name) == nullptr) return 1;
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  CCommFrame* frame = NewFrame(368);
  // The own name goes first and the friend's second; both have the same attribute type, so
  // swapping these lines would swap the roles.
  AddText(*frame, kName, proxy_->GetE164Name());
  AddText(*frame, kName, name);
  frame->AddU8Attribute(kOperation, static_cast<uint8_t>(operation));
  if (text != nullptr && text[0] != '\0') AddText(*frame, kText, text);
  const int result = Request(frame, 369);
  // The wait may have rebuilt the list: look the name up again.
  if (operation == FRIEND_REMOVE && result == 1) {
    if (CFriend* gone = FindFriend(name)) DelFriend(gone);
  }
  // Adding a friend leaves the list alone here; the entry is made in OnMakeFriendRsp once the
  // other side has accepted.
  return result;
}

RSPTYPE CNodeClient::HandleModifyFriendShipRsp(const CCommFrame*, const CCommFrame* reply) {
  return StatusOnlyResult(*reply);
}

// Answers another user's friendship request with the same layout as ModifyFriendShip plus the
// accepted byte. The new friend is not added here but by HandleModifyFriendShipPendingRsp, from
// the record in the server's reply.
int CNodeClient::ModifyFriendShipRespnose(const char* name, EFriendType operation, const char* text,
                                          unsigned char accepted) {
  if (name == nullptr || name[0] == '\0') return -1;
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  CCommFrame* frame = NewFrame(370);
  AddText(*frame, kName, proxy_->GetE164Name());
  AddText(*frame, kName, name);
  frame->AddU8Attribute(kOperation, static_cast<uint8_t>(operation));
  if (text != nullptr && text[0] != '\0') AddText(*frame, kText, text);
  frame->AddU8Attribute(kAccepted, accepted);
  return Request(frame, 371);
}

// Changes the list only after the whole reply has been read: status 0, a state byte and a
// decodable record are all required, and otherwise the result is -1 with the list as it was.
RSPTYPE CNodeClient::HandleModifyFriendShipPendingRsp(const CCommFrame*, const CCommFrame* reply) {
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  if (status != 0) return -1;
  uint8_t state = 0;
  if (!reply->GetU8Attribute(kState, state)) return -1;
  auto entry = std::make_unique<CFriend>();
  bool present = false;
  if (!FriendRecord(*reply, 0, entry->info, present)) {
    Log()->Trace(3, present ? "HandleModifyFriendShipPendingRsp Decode FRIEND_INFO error!\n"
                            : "HandleModifyFriendShipPendingRsp Get Friend Info error!\n");
    return -1;
  }
  entry->state = KnownState(state);
  TextAttribute(*reply, kText, entry->stateText, sizeof entry->stateText);
  friends_.push_back(entry.release());
  return 1;
}

void CNodeClient::OnMakeFriendReq(const CCommFrame& frame) {
  FriendRequestRecord record;
  uint8_t operation = 0;
  // A request without both names or without an operation is dropped, and the UI hears nothing of
  // it.
  if (!TwoNames(frame, record.firstName, record.secondName) || !frame.GetU8Attribute(kOperation, operation))
    return;
  record.operation = operation;
  TextAttribute(frame, kText, record.text, sizeof record.text);
  // The record lives on this function's stack, so the receiver must take what it needs before
  // NotifyMainUI returns.
  UI()->NotifyMainUI(Code(315), reinterpret_cast<long>(&record));
}

void CNodeClient::OnMakeFriendRsp(const CCommFrame& frame) {
  FriendAnswerRecord record;
  uint8_t operation = 0, accepted = 0;
  if (!TwoNames(frame, record.firstName, record.secondName) || !frame.GetU8Attribute(kOperation, operation) ||
      !frame.GetU8Attribute(kAccepted, accepted)) {
    return;
  }
  record.operation = operation;
  record.accepted = accepted;
  // A declined answer needs neither state nor record and goes straight to the UI. An accepted one
  // must have both; without them it is dropped whole, event included.
  if (accepted != 0) {
    uint8_t state = 0;
    auto entry = std::make_unique<CFriend>();
    bool present = false;
    if (!frame.GetU8Attribute(kState, state) || !FriendRecord(frame, 0, entry->info, present)) return;
    entry->state = KnownState(state);
    TextAttribute(frame, kText, entry->stateText, sizeof entry->stateText);
    // Listed before event 317 goes out, so the receiver can already find the new friend by name.
    friends_.push_back(entry.release());
  }
  // The same text attribute serves twice: as the new friend's state text above and as the answer's
  // text here.
  TextAttribute(frame, kText, record.text, sizeof record.text);
  UI()->NotifyMainUI(Code(317), reinterpret_cast<long>(&record));
}

// ---- messages ----

bool CNodeClient::SendIMText(CFriend* to, const char* text, const char* extra) {
  Log()->Trace(0, "SendIMText %s!\n", text != nullptr ? text : "");
  const char* own = proxy_ != nullptr ? proxy_->GetE164Name() : "";
  // Without a proxy or before it knows the own name there is no sender to put into the message, so
  // nothing is sent.
  if (own == nullptr || own[0] == '\0') {
    Log()->Trace(3, "SendIMText error self e164name null!\n");
    return false;
  }
  if (to == nullptr || text == nullptr) return false;
  instant_msg_info message;
  CopyGbkText(message.sender, 17, own);
  CopyGbkText(message.receiver, 17, to->info.e164Name);
  CopyGbkText(message.extra, sizeof message.extra, extra);
  plat::SYSTEMTIME now;
  plat::GetLocalTime(&now);
  char stamp[64];
  // Taken from the sender's local clock, with no time zone. The zero padding keeps the fields at
  // fixed places, 19 characters for a four-digit year.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond);
  CopyGbkText(message.timeText, sizeof message.timeText, stamp);
  message.SetText(text);
  std::unique_ptr<CCommFrame> frame(NewFrame(310));
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  // A text over 65535 bytes has no wire form: it is not sent at all rather than cut.
  if (!message.Encode(data, length) || !frame->AddAttribute(kMessage, data, length) ||
      !message.EncodeExtra(data, length) || !frame->AddAttribute(kText, data, length)) {
    Log()->Trace(3, "SendIMText message too long!\n");
    return false;
  }
  // A receiver with a name is addressed directly, with its peer and liaison addresses. Without one
  // the message goes to the server, and the own name is added to the frame.
  const bool toPeer = to->info.e164Name[0] != '\0';
  if (!toPeer) AddText(*frame, kName, own);
  // release() gives the frame away, so every attribute has to be added before this line.
  CRequest* request = CRequest::BuildRequest(frame.release(), Code(0), this, 0, true);
  if (request == nullptr) return false;
  if (toPeer) {
    address_info peer(to->info.peerAddr, to->info.peerPort);
    liaison_address liaison{to->info.liaisonAddr, to->info.liaisonPort};
    request->SendToPeerClient(to->info.e164Name, peer, liaison);
  } else {
    request->SendToRc();
  }
  // True means the message was handed over for sending; nothing here waits for it to arrive.
  return true;
}

bool CNodeClient::SendIMTextByName(char* name, const char* text, const char* extra, unsigned long addr,
                                   unsigned short port) {
  if (name == nullptr || text == nullptr) return false;
  // A listed friend takes precedence: its stored addresses are used, and `addr` and `port` are
  // ignored.
  if (CFriend* known = FindFriend(name)) return SendIMText(known, text, extra);
  // A temporary friend that only carries the name and address to SendIMText; it is not added to
  // the list.
  CFriend stranger;
  CopyGbkText(stranger.info.e164Name, sizeof stranger.info.e164Name, name);
  stranger.info.peerAddr = static_cast<uint32_t>(addr);
  stranger.info.peerPort = port;
  stranger.state = NODE_ONLINE;
  return SendIMText(&stranger, text, extra);
}

void CNodeClient::HandleInstanceMsgInd(const CCommFrame& frame) {
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  if (!frame.GetAttributeByType(kMessage, value, length)) {
    Log()->Trace(2, "instant_msg_info not find\n");
    return;
  }
  instant_msg_info message;
  if (!message.Decode(value, length)) {
    Log()->Trace(2, "instant_msg_info decode failed\n");
    return;
  }
  // The extra part is optional: without it the message is passed on, but one that is there and
  // does not decode drops the whole message.
  if (frame.GetAttributeByType(kText, value, length) && !message.DecodeExtra(value, length)) {
    Log()->Trace(2, "instant_msg_info decode Extra Info failed\n");
    return;
  }
  // `message` ends with this function, so the receiver must copy what it keeps. Nothing is stored
  // here; messages_ is filled only through AddIMMessage.
  UI()->NotifyMainUI(Code(310), reinterpret_cast<long>(&message));
}

// Keeps its own copy, owned by messages_ until GetIMMessage takes it or ClearIMMessage drops it.
// Equal ids are not merged.
void CNodeClient::AddIMMessage(const instant_msg& message) { messages_.push_back(new instant_msg(message)); }

// Fetching also removes. With ids 7, 9, 7 stored, the first call for 7 takes the older one, the
// second call the other, and a third returns 0.
int CNodeClient::GetIMMessage(unsigned long id, instant_msg* out) {
  if (out == nullptr) return 0;
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if ((*it)->id != id) continue;
    *out = **it;
    delete *it;
    // Erasing invalidates the iterator, so the loop must be left right after it.
    messages_.erase(it);
    return 1;
  }
  return 0;
}

// The vector holds plain pointers; clear() alone would leak the messages nobody fetched.
void CNodeClient::ClearIMMessage() {
  for (instant_msg* m : messages_) delete m;
  messages_.clear();
}
