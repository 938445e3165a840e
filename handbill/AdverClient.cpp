/*
 * Turns each advertising operation into one request frame and its reply into a return value, a
 * cached list or a UI event. A synchronous operation builds its frame, hands it to Request and
 * waits there; the reply comes in through HandleRsp, whose result ends the wait. Every reply code
 * is the request's code plus one, so 1203 is answered by 1204. Part URLs and movie links are
 * gathered by Begin and Add calls and leave together in one Submit, while movie types stay cached
 * after the first successful query.
 */
#include "handbill/AdverClient.h"

#include <cstring>
#include <memory>

#include "handbill/Handbill.h"
#include "lanyard/CommLayProxy.h"
#include "rosterly/NodeRecords.h"
#include "rosterly/UIManager.h"
#include "scrivener/TraceManager.h"

using namespace handbill;

namespace {

// Attribute types of the advertising requests.
enum : uint16_t {
  // Zero means accepted; any other value counts as a refusal, and so does a reply without this
  // attribute.
  kStatus = 100,
  kName = 104,
  // Single in a store request, repeated once per annex in the 1202 reply.
  kAnnexRecord = 1000,
  kAnnexId = 1001,
  kPaperQuery = 1003,
  kPartQuery = 1004,
  kNumber1 = 1005,
  kNumber2 = 1006,
  kCompany = 1008,
  // Text in request 1209, where it carries the password, but a 32-bit number in reply 1210.
  kPassport = 1009,
  // Repeated in 1211, one per part URL; request 1213 uses the same type for its key text.
  kPartURL = 1010,
  kText1 = 1011,
  kMovieType = 1012,
  kMovieURL = 1013,
  kText2 = 1014,
  kText4 = 1015,
  kText3 = 1016,
};

// What a synchronous wait gives when no answer came in time.
constexpr int kTimedOut = -2;

constexpr COMM_CONST::_cmd_code kAdverEvent = static_cast<COMM_CONST::_cmd_code>(2500);

CTraceManager* Log() { return CTraceManager::Instance(); }

CCommLayProxy* Layer() { return CCommLayProxy::instance(); }

// The frame stays owned here until release() hands it on, so an early return after a failed
// attribute frees it.
std::unique_ptr<CCommFrame> NewFrame(uint16_t code) {
  return std::make_unique<CCommFrame>(code, static_cast<uint32_t>(GetSerialNumber()));
}

// A null text goes out as an attribute of length 0, and the terminator is not sent: "alice" takes
// 5 bytes. A caller that wants the attribute left out must test for null itself, as SubmitWriteURL
// does.
bool AddText(CCommFrame& frame, uint16_t type, const char* text) {
  const char* t = text != nullptr ? text : "";
  return frame.AddAttribute(type, t, static_cast<uint32_t>(strlen(t)));
}

// -1 without a status or with a refusal, else 0.
int StatusResult(const CCommFrame& reply, const char* missingTrace) {
  uint32_t status = 0;
  if (!reply.GetU32Attribute(kStatus, status)) {
    // Only a missing status is traced; a refusal returns -1 silently.
    if (missingTrace != nullptr) Log()->Trace(2, "%s", missingTrace);
    return -1;
  }
  return status == 0 ? 0 : -1;
}

// The inverse of UserData: T must be the type whose address went in, which is int for both the
// annex id and the passport.
template <class T>
T* UserPointer(unsigned long userData) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(userData));
}

// Relies on unsigned long being as wide as a pointer, as on 64-bit Linux; a narrower one would cut
// the address.
template <class T>
unsigned long UserData(T* p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// UnInitAdver withdraws the requests too; this second time covers one queued afterwards by a call
// that still held the client.
CHandbill::~CHandbill() {
  // Nothing pending may reach a deleted client.
  RemoveHandlerRequests(this);
}

// Takes the frame over: callers have already released it and must not touch it afterwards.
int CHandbill::Request(CCommFrame* frame, int expected, unsigned long userData) {
  uint32_t length = 0;
  frame->GetFrameBuffer(length);
  // A frame of exactly kMaxSentFrame bytes still goes; one byte more is refused.
  if (length > COMM_CONST::kMaxSentFrame) {
    // The link refuses it: no answer could come to wait for.
    Log()->Trace(3, "CHandbill::Request frame %u of %u bytes is too large\n", frame->GetCmdCode(), length);
    // Deleted only after the trace, which still reads the frame's code.
    delete frame;
    return -1;
  }
  int result = 0;
  CRequest* request =
      CRequest::BuildRequest(frame, static_cast<COMM_CONST::_cmd_code>(expected), this, userData, false);
  if (request == nullptr) return -1;
  // Set before sending, so that even an immediate answer finds the slot. It points at a local,
  // which is why the wait must end the request before this method returns.
  request->m_nStackFlag = &result;
  request->SendToRc();
  // Ending without the reply withdraws the slot and the user data, so a late reply writes nowhere.
  return CUIManager::instance()->ProcessMsgAndWait(result);
}

// Does not wait: 1 says only that the request was handed over. There is no result slot and no user
// data; the answer surfaces in OnQueryAdversRsp, on success as one event per annex.
int CHandbill::QueryAdvers(int paperId, int partId) {
  if (!Layer()->IsSysReady()) return -1;
  auto frame = NewFrame(1201);
  if (!frame->AddU32Attribute(kPaperQuery, static_cast<uint32_t>(paperId)) ||
      !frame->AddU32Attribute(kPartQuery, static_cast<uint32_t>(partId)))
    return -1;
  CRequest* request =
      CRequest::BuildRequest(frame.release(), static_cast<COMM_CONST::_cmd_code>(1202), this, 0, false);
  if (request == nullptr) return -1;
  request->SendToRc();
  return 1;
}

int CHandbill::UpdateAdver(const void* record, int length) {
  // The length is checked before its cast to unsigned, where -1 would become 4294967295. A length
  // of 0 passes.
  if (!Layer()->IsSysReady() || record == nullptr || length < 0) return -1;
  auto frame = NewFrame(1203);
  if (!frame->AddAttribute(kAnnexRecord, record, static_cast<uint32_t>(length))) return -1;
  // Stays 0 when the server accepts the record without giving an id, and that 0 is then the
  // result.
  int annexId = 0;
  const int result = Request(frame.release(), 1204, UserData(&annexId));
  // Only success is replaced by the id: an id of 5 returns 5, while -1 and -2 pass through
  // unchanged.
  if (result == 1) return annexId;
  return result;
}

// Sends the logged-in user's name with the id and expects code + 1, so 1205 waits for 1206.
int CHandbill::AnnexRequest(uint16_t code, int annexId) {
  if (!Layer()->IsSysReady()) return -1;
  auto frame = NewFrame(code);
  if (!AddText(*frame, kName, Layer()->GetE164Name()) ||
      !frame->AddU32Attribute(kAnnexId, static_cast<uint32_t>(annexId)))
    return -1;
  return Request(frame.release(), code + 1, 0);
}

int CHandbill::ReqClickAdver(int annexId) { return AnnexRequest(1205, annexId); }

int CHandbill::DelAdver(int annexId) { return AnnexRequest(1207, annexId); }

// Leaves *out alone when it returns before sending, but writes it after every wait. A caller
// holding 7 keeps 7 when not logged in and gets 0 after a refusal or a timeout.
int CHandbill::GetUploadPassport(int company, int paperId, const char* name, const char* password, int* out) {
  if (out == nullptr) return -1;
  Log()->Trace(0, "CHandbill::ReqGetUploadPassport\n");
  if (!Layer()->IsSysReady()) return -1;
  auto frame = NewFrame(1209);
  if (!frame->AddU32Attribute(kNumber2, static_cast<uint32_t>(paperId)) ||
      !frame->AddU32Attribute(kCompany, static_cast<uint32_t>(company)) || !AddText(*frame, kName, name) ||
      !AddText(*frame, kPassport, password))
    return -1;
  int passport = 0;
  const int result = Request(frame.release(), 1210, UserData(&passport));
  *out = passport;
  return result;
}

void CHandbill::BeginWritePartURL() { partURLs_.clear(); }

// Copies both texts, so the caller's buffers may go at once; null becomes an empty text. The size
// limit is applied later, when the batch is encoded.
void CHandbill::AddPartURLToBuf(int partId, const char* url, const char* text) {
  Log()->Trace(0, "CHandbill::AddPartURLToBuf\n");
  PartURL entry;
  entry.partId = partId;
  if (url != nullptr) entry.url = url;
  if (text != nullptr) entry.text = text;
  partURLs_.push_back(std::move(entry));
}

int CHandbill::SubmitWriteURL(int passport, int paperId, const char* s1, const char* s2, const char* s3,
                              const char* s4) {
  Log()->Trace(0, "CHandbill::ReqSubmitWriteURL\n");
  if (!Layer()->IsSysReady()) return -1;
  auto frame = NewFrame(1211);
  // Once an attribute fails, built stays false, nothing more is added and the frame is dropped
  // unsent.
  bool built = frame->AddU32Attribute(kNumber1, static_cast<uint32_t>(passport)) &&
               frame->AddU32Attribute(kNumber2, static_cast<uint32_t>(paperId));
  // s4 travels before s3.
  const std::pair<uint16_t, const char*> texts[] = {{kText1, s1}, {kText2, s2}, {kText4, s4}, {kText3, s3}};
  // A null text is left out altogether, while an empty one travels with length 0.
  for (const auto& [type, text] : texts) {
    if (built && text != nullptr) built = AddText(*frame, type, text);
  }
  for (const PartURL& entry : partURLs_) {
    // An entry over the limit is traced and skipped, and the others still go.
    const std::optional<std::string> bytes = EncodePartURL(entry);
    if (!bytes) {
      Log()->Trace(3, "CHandbill::ReqSubmitWriteURL pPartURL->Encode failed\n");
      continue;
    }
    if (built) built = frame->AddAttribute(kPartURL, bytes->data(), static_cast<uint32_t>(bytes->size()));
  }
  if (!built) return -1;
  // Emptied only once the frame is complete, so a failed build keeps the batch, whereas a refusal
  // or timeout does not. It comes before the wait because messages are dispatched there, and
  // entries added meanwhile belong to the next batch.
  partURLs_.clear();
  return Request(frame.release(), 1212, 0);
}

int CHandbill::QueryMovieTypeCount(const char* key) {
  // The cache answers first, even without a login or with a null key. An empty cache means asking
  // again.
  if (!movieTypes_.empty()) return static_cast<int>(movieTypes_.size());
  if (!Layer()->IsSysReady() || key == nullptr) return -1;
  auto frame = NewFrame(1213);
  if (!AddText(*frame, kPartURL, key)) return -1;
  const int result = Request(frame.release(), 1214, 0);
  // Without an answer the result slot still holds its 0.
  if (result == kTimedOut) return 0;
  if (result != 1) return result;
  // OnMovieTypeRsp has filled the cache by the time Request gives 1. The count can still be 0 when
  // no type could be decoded.
  return static_cast<int>(movieTypes_.size());
}

// Reads only the cache, so QueryMovieTypeCount must have succeeded before. The copies need at most
// 12 and 41 bytes with their terminators; on -1 neither buffer is written.
int CHandbill::QueryMovieType(int index, char* id, char* name) const {
  if (index < 0 || static_cast<size_t>(index) >= movieTypes_.size() || id == nullptr || name == nullptr)
    return -1;
  const MovieType& type = movieTypes_[static_cast<size_t>(index)];
  // Both fit: the decoder refuses longer ones.
  memcpy(id, type.id.data(), type.id.size());
  id[type.id.size()] = '\0';
  memcpy(name, type.name.data(), type.name.size());
  name[type.name.size()] = '\0';
  return 1;
}

void CHandbill::BeginWriteMovieURL() { movieURLs_.clear(); }

// A null text stays empty but keeps its place among the nine.
void CHandbill::AddMovieURLToBuf(const char* const (&texts)[9], int number) {
  MovieURL entry;
  entry.number = number;
  for (size_t i = 0; i < 9; ++i) {
    if (texts[i] == nullptr) continue;
    const size_t length = strlen(texts[i]);
    if (length <= MovieURL::kRoom[i]) {
      entry.texts[i].assign(texts[i], length);
      continue;
    }
    // One byte over the room, for the terminator CopyGbkText writes.
    std::string cut(MovieURL::kRoom[i] + 1, '\0');
    rosterly::CopyGbkText(cut.data(), cut.size(), texts[i], length);
    // Assigned through c_str() to stop at the terminator. With a room of 9, eight letters and a
    // two-byte character are cut to 8 bytes, and the unused rest of the buffer must not count.
    entry.texts[i] = cut.c_str();
    Log()->Trace(3, "CHandbill::AddMovieURLToBuf text %zu of %zu bytes cut to %zu\n", i + 1, length,
                 entry.texts[i].size());
  }
  movieURLs_.push_back(std::move(entry));
}

int CHandbill::SubmitWriteMovieURL(int passport) {
  Log()->Trace(1, "CHandbill::SubmitWriteMovieURL\n");
  if (!Layer()->IsSysReady()) return -1;
  std::vector<MovieURL> batch;
  // Takes the batch out after the login check: without a login it is kept, but from here on it is
  // gone, even when the frame cannot be built.
  batch.swap(movieURLs_);
  auto frame = NewFrame(1215);
  bool built = frame->AddU32Attribute(kNumber1, static_cast<uint32_t>(passport));
  for (const MovieURL& entry : batch) {
    const std::string bytes = EncodeMovieURL(entry);
    if (built) built = frame->AddAttribute(kMovieURL, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  if (!built) return -1;
  const int result = Request(frame.release(), 1216, 0);
  // A timeout gives 0 here, as in QueryMovieTypeCount, and not -2.
  return result == kTimedOut ? 0 : result;
}

// Raises one event per annex in reply order; a page without annexes gives 1 and no event.
RSPTYPE CHandbill::OnQueryAdversRsp(const CCommFrame& reply) {
  Log()->Trace(0, "OnQueryAdversRsp\n");
  if (StatusResult(reply, "OnQueryAdversRsp NOT Found RET_STATUS\n") != 0) return -1;
  const uint16_t count = reply.GetAttributeCount(kAnnexRecord);
  CCommFrame::Cursor cursor;
  for (uint16_t i = 0; i < count; ++i) {
    AdverNotifyRecord record{};
    // The record's data points into the reply and the record itself is a local, so a receiver must
    // copy during the call. Events already raised stand if a later step fails.
    if (!reply.NextAttributeByType(kAnnexRecord, cursor, record.data, record.length)) return -1;
    CUIManager::instance()->NotifyMainUI(kAdverEvent, reinterpret_cast<long>(&record));
  }
  return 1;
}

RSPTYPE CHandbill::OnMovieTypeRsp(const CCommFrame& reply) {
  Log()->Trace(0, "CHandbill::OnReqMovieTypeRsp\n");
  if (StatusResult(reply, "OnReqMovieTypeRsp NOT Found RET_STATUS\n") != 0) return -1;
  CCommFrame::Cursor cursor;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  // A type that does not decode is skipped without failing the reply. The others are appended,
  // which gives no duplicates because the request is made only while the cache is empty.
  while (reply.NextAttributeByType(kMovieType, cursor, value, length)) {
    if (auto type = DecodeMovieType(value, length)) movieTypes_.push_back(std::move(*type));
  }
  return 1;
}

// Dispatches on the reply's code alone; the request is not looked at. The result is what the
// waiting Request gives back.
RSPTYPE CHandbill::HandleRsp(const CCommFrame*, const CCommFrame* reply, unsigned long userData) {
  if (reply == nullptr) return -1;
  switch (reply->GetCmdCode()) {
    case 1202:
      return OnQueryAdversRsp(*reply);
    case 1204: {
      Log()->Trace(0, "OnUpdateAdverRsp\n");
      if (StatusResult(*reply, nullptr) != 0) return -1;
      uint32_t id = 0;
      // A reply without an id still succeeds and leaves the caller's 0 in place.
      if (reply->GetU32Attribute(kAnnexId, id) && userData != 0)
        *UserPointer<int>(userData) = static_cast<int>(id);
      return 1;
    }
    case 1206:
      Log()->Trace(0, "OnClickAdverRsp\n");
      // StatusResult's 0 becomes 1, since 0 in the waiting slot stands for no answer yet.
      return StatusResult(*reply, "OnClickAdverRsp NOT Found RET_STATUS\n") == 0 ? 1 : -1;
    case 1208:
      Log()->Trace(0, "OnDelAdverRsp\n");
      return StatusResult(*reply, "OnDelAdverRsp NOT Found RET_STATUS\n") == 0 ? 1 : -1;
    case 1210: {
      Log()->Trace(0, "CHandbill::OnGetUploadPassPortRsp\n");
      if (StatusResult(*reply, nullptr) != 0) return -1;
      uint32_t passport = 0;
      if (reply->GetU32Attribute(kPassport, passport) && userData != 0)
        *UserPointer<int>(userData) = static_cast<int>(passport);
      return 1;
    }
    case 1212:
      Log()->Trace(0, "CHandbill::OnWritePartURlRsp\n");
      return StatusResult(*reply, nullptr) == 0 ? 1 : -1;
    case 1214:
      return OnMovieTypeRsp(*reply);
    case 1216:
      Log()->Trace(0, "CHandbill::OnWriteMovieURlRsp\n");
      return StatusResult(*reply, "OnWriteMovieURlRsp NOT Found RET_STATUS\n") == 0 ? 1 : -1;
    default:
      return -1;
  }
}
