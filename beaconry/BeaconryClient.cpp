/*
 * Sends the reader's report (command 1402) and queries (1403), and answers callers from a cache
 * that the replies (1404) fill. A waiting query puts a result slot on its own stack, sends, and
 * waits either on an event or by pumping messages. Meanwhile HandleRsp may run on the dispatcher
 * thread and store the peer records under the key of the request. The caller then reads the names
 * from the cache, not from the reply, and QueryTrackerLiaisonAddr looks there too without sending
 * anything.
 */
#include "beaconry/BeaconryClient.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lanyard/CommLayProxy.h"
#include "rosterly/UIManager.h"
#include "scrivener/TraceManager.h"

using namespace beaconry;

namespace {

CTraceManager* Log() { return CTraceManager::Instance(); }

COMM_CONST::_cmd_code Code(int code) { return static_cast<COMM_CONST::_cmd_code>(code); }

std::unique_ptr<CCommFrame> NewFrame(uint16_t code) {
  return std::make_unique<CCommFrame>(code, static_cast<uint32_t>(GetSerialNumber()));
}

// The result slot may be written by the dispatcher thread.
int LoadSlot(const int& slot) { return __atomic_load_n(&slot, __ATOMIC_ACQUIRE); }

}  // namespace

// The first call builds the object; threads that arrive together wait for that one construction,
// as the language guarantees for a local static.
CBeaconry* CBeaconry::Instance() {
  // Lives until the process ends: a late reply may still reach it.
  static CBeaconry* const instance = new CBeaconry();
  return instance;
}

int CBeaconry::RegReaderInfo(int value1, int value2, int value3, int value4) {
  CCommLayProxy* proxy = CCommLayProxy::instance();
  if (!proxy->IsSysReady()) return 0;
  ReaderRecord record;
  record.value1 = static_cast<uint32_t>(value1);
  record.value2 = static_cast<uint32_t>(value2);
  record.value3 = static_cast<uint32_t>(value3);
  record.userId = static_cast<uint32_t>(proxy->GetUserID());
  unsigned long mapAddr = 0;
  unsigned short mapPort = 0;
  proxy->GetMapAddr(mapAddr, mapPort);
  record.mapAddr = address_info(static_cast<uint32_t>(mapAddr), mapPort);
  const char* name = proxy->GetE164Name();
  // A null name becomes an empty one, and strnlen looks at no more than kMaxName characters, so a
  // longer name is cut.
  record.name = name != nullptr ? std::string(name, strnlen(name, kMaxName)) : std::string();
  // Only the low eight bits travel: 257 is sent as 1.
  record.value4 = static_cast<uint8_t>(value4);
  unsigned short mediaPort = 0;
  proxy->GetMediaAddr(0, mediaPort);
  // Only the port is reported; the address part is sent as 0.
  record.mediaAddr = address_info(0, mediaPort);
  const std::string bytes = record.Encode();

  auto frame = NewFrame(1402);
  if (!frame->AddAttribute(kReaderRecord, bytes.data(), static_cast<uint32_t>(bytes.size()))) return 0;
  // release() gives up the frame, so it is not touched after this call. The report waits for
  // nothing and passes reply code 0 where the query names 1404.
  CRequest* request = CRequest::BuildRequest(frame.release(), Code(0), this, 0, true);
  if (request == nullptr) return 0;
  request->SendToRc();
  return 1;
}

int CBeaconry::SendAndWait(CRequest* request, int mode) {
  int result = 0;
  // Must be set before sending, because the reply can arrive before SendToRc has returned. The
  // slot lives in this stack frame.
  request->m_nStackFlag = &result;
  if (mode == kBlockingWait) {
    // Also made before sending, so that an early reply finds an event to signal.
    plat::HANDLE event = request->CreateWaitEvent();
    request->SendToRc();
    if (!CUIManager::instance()->BlockThread(event)) {
      // A late reply still fills the cache, but writes to no slot of ours.
      WithdrawRequestWaiter(&result, nullptr);
      // A reply may have landed between the timeout and the withdrawal. After the withdrawal the
      // slot no longer changes, so a non-zero value is a real answer and 0 means that none came.
      return LoadSlot(result) != 0 ? LoadSlot(result) : -2;
    }
    return LoadSlot(result);
  }
  request->SendToRc();
  Log()->Trace(0, "CBeaconry::QueryTrackerInfo \n");
  const int waited = CUIManager::instance()->ProcessMsgAndWait(result);
  if (waited == -2) return -2;
  Log()->Trace(0, "CBeaconry::ProcessMsgAndWait QueryTrackerInfo suc\n");
  return waited;
}

int CBeaconry::QueryTrackerInfo(int key, int key2, int mode, int kind, char* out, int* size) {
  if (key == -1) return -1;
  // Only a waiting call of kind 0 touches out and size; other calls may pass null for both.
  const bool writesNames = mode != kNoWait && kind == kListReaders;
  if (writesNames && (out == nullptr || size == nullptr || *size < 0)) return -1;
  Log()->Trace(0, "CBeaconry::QueryTrackerInfo called\n");
  auto frame = NewFrame(1403);
  // OnTrackerInfoRsp reads the kind and the key back from this request frame to know where the
  // records belong, so both have to be in it.
  if (!frame->AddU16Attribute(kQueryKind, static_cast<uint16_t>(kind)) ||
      !frame->AddU32Attribute(kQueryKey, static_cast<uint32_t>(key)) ||
      !frame->AddU32Attribute(kQueryKey2, static_cast<uint32_t>(key2)))
    return -1;
  CRequest* request =
      CRequest::BuildRequest(frame.release(), Code(1404), this, static_cast<unsigned long>(mode), false);
  if (request == nullptr) return -1;
  if (mode == kNoWait) {
    request->SendToRc();
    return 1;
  }
  const int waited = SendAndWait(request, mode);
  // Every reply counts as 1; anything else means none came.
  if (waited != 1 || kind != kListReaders) return waited;

  const char* ownName = CCommLayProxy::instance()->GetE164Name();
  // With an empty own name JoinNames leaves out only entries whose name is empty.
  const std::string own = ownName != nullptr ? ownName : "";
  // A reply with a failure status leaves the cache alone, so this may give the names from an
  // earlier reply. A key that never had a list gives -1.
  const std::optional<std::string> joined = cache_.JoinNames(key, own);
  if (!joined) return -1;
  // An exact fit is enough: "ann;bob" needs 7 bytes. When the buffer is too small, neither out nor
  // *size is changed.
  if (static_cast<size_t>(*size) < joined->size()) {
    Log()->Trace(3, "CBeaconry::QueryTrackerInfo  outBuf size 太小\n");
    return -1;
  }
  // No terminator: the caller takes the length from *size.
  joined->copy(out, joined->size());
  *size = static_cast<int>(joined->size());
  return waited;
}

// Returns 1 whatever the reply holds, even a failure status or an unreadable frame. Such a reply
// shows only in the cache staying as it was.
RSPTYPE CBeaconry::HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long) {
  if (request != nullptr && reply != nullptr && reply->GetCmdCode() == 1404)
    OnTrackerInfoRsp(*request, *reply);
  return 1;
}

void CBeaconry::OnTrackerInfoRsp(const CCommFrame& request, const CCommFrame& reply) {
  uint32_t status = 0;
  if (!reply.GetU32Attribute(kStatus, status)) {
    Log()->Trace("Invalid frm!\n");
    return;
  }
  if (status != 0) return;
  uint16_t kind = 0;
  uint32_t key = 0;
  if (!request.GetU16Attribute(kQueryKind, kind) || kind != kListReaders ||
      !request.GetU32Attribute(kQueryKey, key))
    return;
  std::vector<PeerRecord> records;
  records.reserve(reply.GetAttributeCount(kPeerRecord));
  CCommFrame::Cursor cursor;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  while (reply.NextAttributeByType(kPeerRecord, cursor, value, length)) {
    // A record that does not decode is dropped and the rest are kept.
    if (auto record = DecodePeerRecord(value, length)) records.push_back(std::move(*record));
  }
  // Runs even with no records, which empties a list the key already had. The cast restores the
  // sign: key -5 travels as 4294967291 and is stored under -5 again.
  cache_.Replace(static_cast<int32_t>(key), std::move(records));
}

int CBeaconry::QueryTrackerLiaisonAddr(const char* name, unsigned long* ip, unsigned short* port,
                                       unsigned long* ip2, unsigned short* port2) {
  if (name == nullptr || ip == nullptr || port == nullptr) return 0;
  // The shared entry stays valid after the cache's locks are released, even if a reply replaces
  // the list meanwhile.
  const std::shared_ptr<const PeerEntry> entry = cache_.Find(name);
  if (!entry) return 0;
  *ip = entry->second ? entry->second->addr : 0;
  *port = entry->second ? entry->second->port : 0;
  if (ip2 != nullptr) *ip2 = entry->first.addr;
  if (port2 != nullptr) *port2 = entry->first.port;
  return 1;
}
