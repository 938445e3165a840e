// The paper requests and their reply handlers.
#include "keelson/PaperHandler.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "IMCommon/Utility.h"
#include "keelson/PaperList.h"
#include "lanyard/CommConst.h"
#include "lanyard/CommLayProxy.h"
#include "rosterly/UIManager.h"
#include "scrivener/SerialNumber.h"
#include "scrivener/TraceManager.h"

using namespace keelson;

namespace {

CTraceManager* Log() { return CTraceManager::Instance(); }

using COMM_CONST::E164NAME;
using COMM_CONST::RET_STATUS;

// Attribute types of the paper requests.
enum : uint16_t {
  kPaperIdList = 1100,
  kPaperQueryItem = 1103,
  kPaperUrlList = 1105,
  kPaperId = 1106,
  kHisPaperId = 1107,
  kPaperBasicInfo = 1108,
  // Used in two ways: requests carry it as a one-byte value, 0 in 1306 and 1 in 1310, while
  // replies carry an encoded block that DecodeExt reads.
  kPaperExtInfo = 1109,
  kHisYear = 1110,
  kHisMonth = 1111,
  kHisDate = 1112,
  kPaperHisBasicInfo = 1113,
};

// The status check every reply starts with: 1 on status 0.
int CheckStatus(const CCommFrame& reply, const char* missingTrace) {
  // A missing status and a nonzero one both give -1, but only the missing one is traced, with the
  // caller's text.
  uint32_t status = 0;
  if (!reply.GetU32Attribute(RET_STATUS, status)) {
    Log()->Trace(2, "%s", missingTrace);
    return -1;
  }
  return status == 0 ? 1 : -1;
}

}  // namespace

// Each request built in Send holds a pointer to this handler, so the pending ones have to go
// before the object does.
CPaperHandler::~CPaperHandler() { RemoveHandlerRequests(this); }

void CPaperHandler::SetAccount(const std::string& name) {
  std::lock_guard<std::mutex> guard(accountLock_);
  account_ = name;
}

// Returns a copy made under the lock, so the caller can use the name while another thread calls
// SetAccount.
std::string CPaperHandler::Account() {
  std::lock_guard<std::mutex> guard(accountLock_);
  return account_;
}

// Reply codes are the request code plus one. `userData` is whatever the sender passed to Send: for
// 1307 the caller's history id pointer, which may be null, and 0 for the other requests.
RSPTYPE CPaperHandler::HandleRsp(const CCommFrame*, const CCommFrame* reply, unsigned long userData) {
  if (reply == nullptr) return -1;
  switch (reply->GetCmdCode()) {
    case 1303:
      return OnPaperListRsp(*reply);
    case 1305:
      return OnPaperHistoryListRsp(*reply);
    case 1307:
      return OnPaperURLRsp(*reply, reinterpret_cast<int*>(userData));
    case 1311:
      return OnPaperBasicInfoRsp(*reply);
    default:
      return -1;
  }
}

void CPaperHandler::OnRequestReSended(const CCommFrame* request) {
  Log()->Trace(2, "OnRequestReSended :%d", request != nullptr ? request->GetCmdCode() : 0);
}

void CPaperHandler::OnRequestRetryTimeOut(const CCommFrame* request) {
  Log()->Trace(2, "OnRequestRetryTimeOut :%d", request != nullptr ? request->GetCmdCode() : 0);
}

// ---- sending ----

bool CPaperHandler::CanSend() { return !Account().empty() && CCommLayProxy::instance()->IsSysReady(); }

CCommFrame* CPaperHandler::NewFrame(uint16_t code) {
  return new CCommFrame(code, static_cast<uint32_t>(GetSerialNumber()));
}

// Sends a frame and waits according to `mode`: kPumpWait goes through ProcessMsgAndWait,
// kEventWait blocks on an event, and other modes return 0 at once, which says nothing about the
// reply. Returns -1 if the request cannot be built.
int CPaperHandler::Send(CCommFrame* frame, int expected, unsigned long userData, int mode) {
  int result = 0;
  CRequest* request =
      CRequest::BuildRequest(frame, static_cast<COMM_CONST::_cmd_code>(expected), this, userData, false);
  if (request == nullptr) return -1;
  if (mode == kPumpWait) {
    // `result` lives on this stack frame and has to be attached before SendToRc, since the reply
    // may arrive on another thread as soon as the request is out.
    request->m_nStackFlag = &result;
    request->SendToRc();
    // The wait withdraws the slot and the user data when it ends without the reply.
    return CUIManager::instance()->ProcessMsgAndWait(result);
  }
  if (mode == kEventWait) {
    request->m_nStackFlag = &result;
    // Created before sending for the same reason: a quick reply must find the event already there.
    plat::HANDLE event = request->CreateWaitEvent();
    request->SendToRc();
    if (!CUIManager::instance()->BlockThread(event)) {
      // Withdrawn before returning, so that a late reply cannot write into a stack slot that is
      // gone. The value is read once more afterwards, because a reply may have landed between the
      // end of the wait and the withdrawal; only if it is still 0 does the caller get -2.
      WithdrawRequestWaiter(&result, nullptr);
      return __atomic_load_n(&result, __ATOMIC_ACQUIRE) != 0 ? result : -2;
    }
    WithdrawRequestWaiter(&result, nullptr);
    return result;
  }
  request->SendToRc();
  return 0;
}

namespace {
// The length is sent explicitly and no terminator is added.
void AddText(CCommFrame& frame, uint16_t type, const std::string& text) {
  frame.AddAttribute(type, text.data(), static_cast<uint32_t>(text.size()));
}
}  // namespace

int CPaperHandler::ReqPaperList(int mode) {
  if (!CanSend()) return -1;
  CCommFrame* frame = NewFrame(1302);
  AddText(*frame, E164NAME, Account());
  return Send(frame, 1303, 0, mode);
}

int CPaperHandler::ReqHistoryList(int paperId, int year, int month, int mode) {
  CCommFrame* frame = NewFrame(1304);
  frame->AddU32Attribute(kPaperId, static_cast<uint32_t>(paperId));
  // The year is narrowed to 16 bits and sign-extended: 2024 stays 2024, while -1 travels as
  // 0xFFFFFFFF.
  frame->AddU32Attribute(kHisYear, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(year))));
  // The month attribute is left out for zero or a negative month, so such a request names only the
  // year.
  if (static_cast<int8_t>(month) > 0) frame->AddU8Attribute(kHisMonth, static_cast<uint8_t>(month));
  AddText(*frame, E164NAME, Account());
  return Send(frame, 1305, 0, mode);
}

// Asks for the parts of a paper, or of one past issue chosen by id or by date, but not by both. A
// null `historyId` and a value of -1 both mean that no issue id is given; -1 with a date is
// therefore valid.
int CPaperHandler::ReqPaperPartList(int paperId, int* historyId, const char* historyDate, int mode) {
  const int history = historyId != nullptr ? *historyId : -1;
  if (history != -1 && historyDate != nullptr) {
    Log()->Trace(3, "Invalid param ReqPaperPartList HisID != INVALID_PAPERID && strHisDate != NULL\n");
    return -1;
  }
  if (!CanSend()) return -1;
  CCommFrame* frame = NewFrame(1306);
  frame->AddU32Attribute(kPaperId, static_cast<uint32_t>(paperId));
  if (history != -1) frame->AddU32Attribute(kHisPaperId, static_cast<uint32_t>(history));
  if (historyDate != nullptr) AddText(*frame, kHisDate, historyDate);
  frame->AddU8Attribute(kPaperExtInfo, 0);
  AddText(*frame, E164NAME, Account());
  // The pointer travels as user data and OnPaperURLRsp writes the issue id through it, so it must
  // stay valid for as long as the request can be answered.
  return Send(frame, 1307, reinterpret_cast<unsigned long>(historyId), mode);
}

int CPaperHandler::ReqBasicInfo(const paper_query_list& items, int mode) {
  if (!CanSend()) return -1;
  CCommFrame* frame = NewFrame(1310);
  AddText(*frame, E164NAME, Account());
  for (const auto& item : items) {
    // Each item is one 8-byte attribute, paper id then part id, both big-endian: paper 258 and
    // part 3 become 00 00 01 02 00 00 00 03.
    uint8_t value[8];
    plat::PutBE32(value, static_cast<uint32_t>(item.paperId));
    plat::PutBE32(value + 4, static_cast<uint32_t>(item.partId));
    frame->AddAttribute(kPaperQueryItem, value, sizeof value);
  }
  frame->AddU8Attribute(kPaperExtInfo, 1);
  return Send(frame, 1311, 0, mode);
}

// ---- replies ----

RSPTYPE CPaperHandler::OnPaperListRsp(const CCommFrame& reply) {
  Log()->Trace(0, "OnPaperListRsp\n");
  if (CheckStatus(reply, "PaperListRsp NOT Found RET_STATUS\n") != 1) return -1;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  if (!reply.GetAttributeByType(kPaperIdList, value, length)) return -1;
  std::vector<PaperIdGroup> groups;
  // Decoded completely before the list is locked, so a malformed id list changes nothing.
  if (!DecodeIdList(value, length, groups)) {
    Log()->Trace(4, "OnPaperListRsp ERROR paperids.Decode\n");
    return -1;
  }
  // Held to the end of the function, so other threads that take the lock do not see papers whose
  // basic info is still to be merged.
  CPaperListLock guard(list_);
  size_t count = 0;
  for (const auto& group : groups) count += group.ids.size();
  list_.Reserve(count);
  // The order restarts at 1 in each group: groups of three and two ids give the orders 1, 2, 3, 1,
  // 2.
  for (const auto& group : groups)
    for (size_t j = 0; j < group.ids.size(); ++j)
      list_.AddPaper(group.ids[j], nullptr, nullptr, static_cast<char>(group.type), static_cast<int>(j + 1));
  list_.Sort();
  CCommFrame::Cursor cursor;
  // The cursor carries the position from one block to the next. A block that cannot be merged ends
  // the handler with -1, but the papers added above and the blocks merged so far stay in the list.
  while (reply.NextAttributeByType(kPaperBasicInfo, cursor, value, length)) {
    if (!list_.MergeBasicFromList(value, length)) {
      Log()->Trace(2, "OnPaperListRsp NOT Found PAPER_BASIC_INFO\n");
      return -1;
    }
  }
  return 1;
}

RSPTYPE CPaperHandler::OnPaperHistoryListRsp(const CCommFrame& reply) {
  Log()->Trace(0, "OnPaperHistoryListRsp\n");
  if (CheckStatus(reply, "PaperHistoryListRsp NOT Found RET_STATUS\n") != 1) return -1;
  if (reply.GetAttributeCount(kPaperHisBasicInfo) == 0) return -1;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  CCommFrame::Cursor cursor;
  // A block that does not decode is traced and skipped, so one bad issue does not lose the others
  // in the reply.
  while (reply.NextAttributeByType(kPaperHisBasicInfo, cursor, value, length)) {
    CPaper issue;
    if (!issue.DecodeHistory(value, length)) {
      Log()->Trace(4, "Invalid frame of OnPaperHistoryListRsp  PAPER_HIS_BASICINFO\n");
      continue;
    }
    list_.AddHistory(issue);
  }
  return 1;
}

std::string CPaperHandler::CompleteUrl(const std::string& url, const std::string& prefix) {
  std::string lower = url;
  // The lambda takes unsigned char because tolower is undefined for negative values, which plain
  // char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("http://") != std::string::npos || prefix.empty()) return url;
  const bool prefixSlash = prefix.back() == '/';
  const bool urlSlash = !url.empty() && url.front() == '/';
  if (!prefixSlash && !urlSlash) return prefix + "/" + url;
  if (prefixSlash && urlSlash) return prefix + url.substr(1);
  return prefix + url;
}

// Collects the whole reply in a local paper and touches the list only at the end, so a reply that
// fails on the way leaves the list unchanged.
RSPTYPE CPaperHandler::OnPaperURLRsp(const CCommFrame& reply, int* historyId) {
  Log()->Trace(0, "OnPaperURLRsp\n");
  if (CheckStatus(reply, "PaperURLRsp NOT Found RET_STATUS\n") != 1) return -1;
  CPaper received;
  bool history = false;
  uint32_t value32 = 0;
  // An id of -1 counts as absent: the reply is then about the current paper and not a past issue.
  if (reply.GetU32Attribute(kHisPaperId, value32) && static_cast<int32_t>(value32) != -1) {
    history = true;
    received.id = static_cast<int32_t>(value32);
    if (historyId != nullptr) *historyId = received.id;
  }
  if (!reply.GetU32Attribute(kPaperId, value32)) {
    Log()->Trace(2, "PaperURLRsp NOT Found PAPER_ID\n");
    return -1;
  }
  // For a past issue the paper id names the owner, since the issue has its own id; otherwise it is
  // the id of the paper itself.
  if (history)
    received.ownerId = static_cast<int32_t>(value32);
  else
    received.id = static_cast<int32_t>(value32);
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  bool withExt = false;
  if (reply.GetAttributeByType(kPaperExtInfo, value, length)) {
    if (!received.DecodeExt(value, length)) return -1;
    withExt = true;
  }
  if (history && reply.GetAttributeByType(kPaperHisBasicInfo, value, length)) {
    CPaper issue;
    if (!issue.DecodeHistory(value, length)) return -1;
    // Copied field by field so that whatever else has been decoded into `received` survives.
    received.id = issue.id;
    received.ownerId = issue.ownerId;
    received.texts[CPaper::kUrlPrefix] = issue.texts[CPaper::kUrlPrefix];
    received.texts[CPaper::kDescription] = issue.texts[CPaper::kDescription];
    received.issueDate = issue.issueDate;
    received.dates[1] = issue.dates[1];
  }
  if (!reply.GetAttributeByType(kPaperUrlList, value, length)) {
    Log()->Trace(2, "OnPaperURLRsp NOT Found PAPER_URL_LIST\n");
    return -1;
  }
  if (!DecodePartList(value, length, received.parts)) return -1;
  std::string prefix = received.texts[CPaper::kUrlPrefix];
  // Comes after the history block, which may have changed both the id and the prefix. Without a
  // prefix in the reply, the one the list holds for this id is used.
  if (prefix.empty()) prefix = list_.UrlPrefix(received.id);
  for (auto& part : received.parts) {
    part.state = kPartListed;
    part.url = CompleteUrl(part.url, prefix);
  }
  if (history)
    list_.StoreHistoryParts(received);
  else
    list_.MergePartList(received, withExt);
  return 1;
}

RSPTYPE CPaperHandler::OnPaperBasicInfoRsp(const CCommFrame& reply) {
  Log()->Trace(0, "OnPaperBasicInfoRsp\n");
  if (CheckStatus(reply, "PaperBasicInfoRsp NOT Found RET_STATUS\n") != 1) return -1;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  // Two cursors advance independently and pair the blocks by position: the second basic block goes
  // with the second ext block.
  CCommFrame::Cursor basicCursor, extCursor;
  while (reply.NextAttributeByType(kPaperBasicInfo, basicCursor, value, length)) {
    CPaper received;
    if (!received.DecodeBasic(value, length)) {
      Log()->Trace(2, "OnPaperBasicInfoRsp NOT Found PAPER_HIS_LIST\n");
      return -1;
    }
    // `value` and `length` are reused here, so the basic block has to be decoded first. A missing
    // ext block is accepted, whereas one that does not decode ends the handler; papers merged in
    // earlier rounds stay merged.
    if (reply.NextAttributeByType(kPaperExtInfo, extCursor, value, length) &&
        !received.DecodeExt(value, length))
      return -1;
    list_.MergeBasicInfo(received);
  }
  return 1;
}
