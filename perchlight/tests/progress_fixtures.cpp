/*
 * Builds the byte records that drive the progress dialogs in tests, and keeps what the dialogs ask
 * of their host. A test fills in the fields, turns them into a report and feeds it to a registry
 * whose host is the recorder. Reports carry names and paths in GBK, while balloons and shell
 * requests are turned back to UTF-8, so tests can compare them with plain literals. Commands are
 * kept as raw bytes.
 */
#include "perchlight/tests/progress_fixtures.h"

#include <algorithm>

#include "hawser/engine_records.h"
#include "perchlight/progress_dialog.h"
#include "platform/codepage.h"

namespace perchlight::test {

namespace st = hawser::status;

std::vector<uint8_t> StatusReport(const StatusFields& f) {
  // Just the bytes the entries need (they start inside the 641).
  size_t length = std::max(st::kSize, st::kPeers + f.peerAddresses.size() * st::kPeerEntrySize);
  std::vector<uint8_t> r(length, 0);
  hawser::PutLE32(r.data(), static_cast<uint32_t>(length));
  hawser::PutLE32(r.data() + 4, hawser::RespTaskStatus);
  hawser::PutLE32(r.data() + st::kTaskNumber, f.task);
  hawser::PutText(r.data() + st::kKind, st::kKindSize, f.kind);
  hawser::PutLE32(r.data() + st::kRunState, f.runState);
  hawser::PutText(r.data() + st::kFileName, st::kSlotSize, plat::Utf8ToGbkLossy(f.name));
  hawser::PutText(r.data() + st::kFolder, st::kSlotSize, plat::Utf8ToGbkLossy(f.path));
  hawser::PutLE32(r.data() + st::kBytesReceived, f.done);
  hawser::PutLE32(r.data() + st::kMissing, f.missing);
  // The sum wraps at 32 bits: 0xFFFFFFFE for both parts stores 0xFFFFFFFC.
  hawser::PutLE32(r.data() + st::kTotalLength, f.done + f.missing);
  // Negative values keep their bit pattern, so a rate of -1 is written as 0xFFFFFFFF.
  hawser::PutLE32(r.data() + st::kRecvRate, static_cast<uint32_t>(f.rate));
  hawser::PutLE32(r.data() + st::kEta, static_cast<uint32_t>(f.eta));
  hawser::PutLE32(r.data() + st::kElapsed, static_cast<uint32_t>(f.elapsed));
  hawser::PutLE32(r.data() + st::kPercent, static_cast<uint32_t>(f.percent));
  // Written as given, not taken from the address list, so a report can claim 47 peers and hold
  // two.
  hawser::PutLE32(r.data() + st::kPeerCount, f.peers);
  for (size_t i = 0; i < f.peerAddresses.size(); ++i) {
    uint8_t* e = r.data() + st::kPeers + i * st::kPeerEntrySize;
    uint32_t a = f.peerAddresses[i];
    // High byte first, unlike the little-endian fields: 0x0A000001 becomes 10, 0, 0, 1.
    e[0] = a >> 24;
    e[1] = a >> 16;
    e[2] = a >> 8;
    e[3] = a;
  }
  return r;
}

std::vector<uint8_t> RemovalReport(uint32_t task, const std::string& path) {
  std::vector<uint8_t> r(hawser::removed::kSize, 0);
  hawser::PutLE32(r.data(), hawser::removed::kSize);
  hawser::PutLE32(r.data() + 4, hawser::RespTaskRemoved);
  hawser::PutText(r.data() + hawser::removed::kPath, 260, plat::Utf8ToGbkLossy(path));
  hawser::PutLE32(r.data() + hawser::removed::kTaskNumber, task);
  hawser::PutLE32(r.data() + hawser::removed::kOne, 1);
  return r;
}

int RecordingHost::SendCommand(const std::vector<uint8_t>& record) {
  commands.push_back(record);
  return 0;
}

void RecordingHost::ShowBalloon(const std::string& text, const std::string& title, BalloonIcon) {
  balloonTexts.push_back(plat::GbkToUtf8Lossy(text));
  balloonTitles.push_back(plat::GbkToUtf8Lossy(title));
}

void RecordingHost::ShellOpen(const char* verb, const std::string& path) {
  shell.push_back(std::string(verb) + " " + plat::GbkToUtf8Lossy(path));
}

std::unique_ptr<ProgressView> RecordingHost::MakeView(TaskProgress& dialog) {
  if (!withViews) return nullptr;
  // The callbacks hold the task number and the registry pointer, not the dialog, so they don't
  // depend on this dialog object living on. The registry must be set before views are made, since
  // its pointer is copied here and starts out null.
  uint32_t task = dialog.Task();
  ProgressRegistry* r = registry;
  return std::make_unique<ProgressDialog>(dialog.AutoClose(),
                                          ProgressDialog::Events{[r, task](int id) { r->Button(task, id); },
                                                                 [r, task] { r->SystemClose(task); }});
}

}  // namespace perchlight::test
