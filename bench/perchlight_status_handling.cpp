// The tray under a full task list: 1,010 tasks, each reporting once a second through the real
// PutResponse (1,017 bytes with 47 peers), 1,000 of them with hidden dialogs and 10 shown. Prints
// the tray's CPU share of one core and its resident memory above an idle tray, then, as its last
// line, the CPU each report costs through queue, hand-over and dialogs against one thread that
// copies each record and formats the same texts with the same formatters.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_records.h"
#include "perchlight/progress_model.h"
#include "perchlight/progress_texts.h"
#include "perchlight/tray_services.h"
#include "perchlight/tray_window.h"
#include "platform/message.h"
#include "testing/median_seconds.h"
#include "testing/netns.h"
#include "testing/process_memory.h"

extern "C" {
int init(intptr_t value);
int run(void);
int terminal(void);
int PutResponse(const void* record);
}

namespace {

namespace st = hawser::status;
constexpr uint32_t kHidden = 1000, kShown = 10, kTasks = kHidden + kShown;
constexpr int kSeconds = 10;

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::vector<uint8_t> Report(uint32_t task, uint32_t second) {
  std::vector<uint8_t> r(st::kSize + st::kPeersWanted * st::kPeerEntrySize, 0);
  hawser::PutLE32(r.data(), static_cast<uint32_t>(r.size()));
  hawser::PutLE32(r.data() + 4, hawser::RespTaskStatus);
  hawser::PutLE32(r.data() + st::kTaskNumber, task);
  hawser::PutText(r.data() + st::kKind, st::kKindSize, "download");
  hawser::PutText(r.data() + st::kFileName, st::kSlotSize, "film " + std::to_string(task) + ".avi");
  hawser::PutText(r.data() + st::kFolder, st::kSlotSize,
                  "/home/u/Download/film " + std::to_string(task) + ".avi");
  hawser::PutLE32(r.data() + st::kBytesReceived, 1000000 + second * 65536);
  hawser::PutLE32(r.data() + st::kMissing, 700000000);
  hawser::PutLE32(r.data() + st::kRecvRate, 65536 + task);
  hawser::PutLE32(r.data() + st::kEta, 3600 - second);
  hawser::PutLE32(r.data() + st::kPercent, second % 100);
  hawser::PutLE32(r.data() + st::kPeerCount, st::kPeersWanted);
  for (uint32_t i = 0; i < st::kPeersWanted; ++i)
    hawser::PutLE32(r.data() + st::kPeers + i * 8, 0x0100000A + i);
  return r;
}

plat::HWND Tray() { return plat::FindWindow(perchlight::kTrayWindowName, perchlight::kTrayWindowName); }

bool OnUiThread(const std::function<bool(perchlight::ProgressRegistry&)>& f) {
  bool answer = false;
  perchlight::ModalCall call{[&] { answer = f(*perchlight::UiProgress()); }};
  plat::SendMessage(Tray(), perchlight::kMsgModal, 0, reinterpret_cast<plat::LPARAM>(&call));
  return answer;
}

void Request(uint32_t code, const std::string& text) {
  std::string payload = text;
  plat::COPYDATASTRUCT cds;
  cds.dwData = code;
  cds.cbData = static_cast<plat::DWORD>(payload.size() + 1);
  cds.lpData = payload.data();
  plat::SendMessage(Tray(), plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds));
}

// The bare consumer: the copy of each report and the lines its dialog shows, nothing else.
double BareSecondsPerReport(const std::vector<std::vector<uint8_t>>& reports, int firstRound, int rounds) {
  size_t sink = 0;
  double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int round = firstRound; round < firstRound + rounds; ++round) {
    for (const auto& r : reports) {
      std::vector<uint8_t> copy(r.data(), r.data() + hawser::GetLE32(r.data()));
      const uint8_t* c = copy.data();
      uint32_t done = hawser::GetLE32(c + st::kBytesReceived), missing = hawser::GetLE32(c + st::kMissing);
      std::string name = hawser::GetText(c + st::kFileName, st::kSlotSize);
      char number[32];
      snprintf(number, sizeof number, "%d%%", static_cast<int32_t>(hawser::GetLE32(c + st::kPercent)));
      std::string title = std::string("done ") + number + " (" + name + ")";
      const uint8_t* e = c + st::kPeers + 8 * (round % st::kPeersWanted);
      snprintf(number, sizeof number, "%u.%u.%u.%u", e[0], e[1], e[2], e[3]);
      std::string fileLine = name + " from: http://" + number + "/..";
      std::string targetLine = "to: " + hawser::GetText(c + st::kFolder, st::kSlotSize);
      std::string timeLine =
          "left: " + perchlight::FormatDuration(static_cast<int32_t>(hawser::GetLE32(c + st::kEta))) + "(" +
          perchlight::FormatSize(done) + ", " + perchlight::FormatSize(uint64_t{done} + missing) + ")";
      std::string rateLine =
          "rate: " + perchlight::FormatRate(static_cast<int32_t>(hawser::GetLE32(c + st::kRecvRate)));
      sink += title.size() + fileLine.size() + targetLine.size() + timeLine.size() + rateLine.size();
    }
  }
  double t1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  if (sink == 0) std::printf("nothing formatted\n");
  return (t1 - t0) / (double(rounds) * reports.size());
}

int Run() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (init(0) != 0 || run() != 0 || !Tray()) {
    std::printf("the tray did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idleKiB = morvex::test::ResidentKiB();
  for (uint32_t t = 1; t <= kHidden; ++t) Request(20, std::to_string(t));
  for (uint32_t t = kHidden + 1; t <= kTasks; ++t) Request(14, std::to_string(t));

  std::vector<std::vector<uint8_t>> reports;
  for (uint32_t t = 1; t <= kTasks; ++t) reports.push_back(Report(t, 0));
  // One round first, so every copy exists before the clock runs.
  for (const auto& r : reports) PutResponse(r.data());
  auto delivered = [&] {
    return OnUiThread([&](perchlight::ProgressRegistry& p) { return p.HasCopy(kTasks) && p.HasCopy(1); });
  };
  const auto firstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!delivered()) {
    if (std::chrono::steady_clock::now() > firstDeadline) {
      std::printf("the first reports did not reach the dialogs within 60 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // What the tray spends meanwhile without reports (its tick, the shown dialogs' pictures).
  double idle0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  double idleCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - idle0;

  double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  auto wall0 = std::chrono::steady_clock::now();
  for (int s = 1; s <= kSeconds; ++s) {
    for (uint32_t t = 0; t < kTasks; ++t) {
      hawser::PutLE32(reports[t].data() + st::kBytesReceived, 1000000 + s * 65536);
      hawser::PutLE32(reports[t].data() + st::kPercent, s);
      PutResponse(reports[t].data());
    }
    std::this_thread::sleep_until(wall0 + std::chrono::seconds(s));
  }
  double cpu1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  long busyKiB = morvex::test::ResidentKiB();
  size_t shown = 0;
  OnUiThread([&](perchlight::ProgressRegistry& p) {
    shown = p.ShownDialogs();
    return true;
  });
  // CPU per report: rounds back to back, each waited for until the dialogs have it, so the
  // tray's own idle work does not count. This thread's waiting is not the tray's work: of this
  // thread only the PutResponse calls count, and it looks rarely, so that the UI thread's
  // answers to its looks stay small beside the reports. After each round the bare consumer takes
  // the same reports on this thread, and the median of the rounds' ratios counts: another
  // program's burst on the same cores lands in a few rounds instead of on one side.
  constexpr int kRounds = 201;
  std::vector<double> trayRounds, bareRounds, ratios;
  for (int round = 1; round <= kRounds; ++round) {
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), main0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    uint32_t mark = 1000000 + round;
    for (uint32_t t = 0; t < kTasks; ++t) {
      hawser::PutLE32(reports[t].data() + st::kBytesReceived, mark);
      PutResponse(reports[t].data());
    }
    const double putting = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0;
    auto arrived = [&] {
      return OnUiThread([&](perchlight::ProgressRegistry& p) {
        return p.Dialog(kTasks) &&
               p.Dialog(kTasks)->Look().timeLine.find(perchlight::FormatSize(mark)) != std::string::npos;
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!arrived()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::printf("round %d of the reports did not reach the dialogs within 60 s\n", round);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The tray's threads go on meanwhile with what is left of the round (a repaint): it counts.
    const double bare = BareSecondsPerReport(reports, round, 1);
    const double otherThreads =
        (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0);
    trayRounds.push_back((otherThreads + putting) / kTasks);
    bareRounds.push_back(bare);
    ratios.push_back(trayRounds.back() / bare);
  }
  terminal();

  const double trayPerReport = morvex::test::Median(trayRounds),
               barePerReport = morvex::test::Median(bareRounds);
  std::printf(
      "%u tasks reporting each second for %d s, %zu dialogs shown: tray CPU %.2f %% of a core (%.2f %% "
      "without reports)\n",
      kTasks, kSeconds, shown, 100.0 * (cpu1 - cpu0) / wall, 100.0 * idleCpu / wall);
  std::printf("resident memory above an idle tray: %.1f MiB\n", (busyKiB - idleKiB) / 1024.0);
  std::printf("per report: tray %.2f us, bare consumer %.2f us (medians of %d rounds)\n", trayPerReport * 1e6,
              barePerReport * 1e6, kRounds);
  std::printf("status handling vs bare consumer: %.2f\n", morvex::test::Median(ratios));
  return 0;
}

}  // namespace

// The tray starts the engine: in a network namespace of its own with only loopback.
int main() { return morvex::test::RunInNetNamespace(Run); }
