// Saving "rivlo.cfg" with 1,000 task records after one change, against writing the same bytes
// once with a single write(); then the resident memory of the engine with those records loaded
// and running idle; last, the load of a file of 10,000 and of 20,000 share records (one shared
// folder may give that many), against each other and against a plain read of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_interface.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "platform/files.h"
#include "testing/median_seconds.h"
#include "testing/netns.h"
#include "testing/process_memory.h"
#include "testing/temp_folder.h"

using namespace hawser;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TaskConfigRecord MakeRecord(int i) {
  TaskConfigRecord r;
  char buf[300];
  snprintf(buf, sizeof buf, "/home/user/Downloads/some fairly long folder name/file number %04d.rmvb", i);
  r.SetPath(buf);
  snprintf(buf, sizeof buf, "http://mirror%d.example.test/pub/video/file%04d.rmvb?session=%08x", i % 7, i,
           i * 2654435761u);
  r.SetUrl(buf);
  r.SetReferer("http://www.example.test/video/list.html");
  snprintf(buf, sizeof buf, "%040X", i);
  r.SetHashText(buf);
  r.SetKind(i % 2 ? "httpdownload" : "download");
  r.SetState(i % 2 ? 3 : 1);
  snprintf(buf, sizeof buf, "file number %04d", i);
  r.SetName(buf);
  r.SetSegments(i % 2 ? 4 : 0);
  return r;
}

// One share of a large shared folder.
TaskConfigRecord ShareRecord(int i) {
  TaskConfigRecord r;
  char buf[300];
  snprintf(buf, sizeof buf, "/home/user/Videos/shared folder/season %02d/episode %05d.rmvb", i % 40, i);
  r.SetPath(buf);
  snprintf(buf, sizeof buf, "%040X", i * 2654435761u);
  r.SetHashText(buf);
  r.SetKind("upload");
  r.SetState(5);
  snprintf(buf, sizeof buf, "episode %05d", i);
  r.SetName(buf);
  r.SetPublished(i % 3 == 0 ? 1 : 0);
  return r;
}

// A settings file of `count` share records at `gbkPath`.
void WriteShares(const std::string& gbkPath, int count) {
  CSettingsFile cfg;
  cfg.Open(gbkPath);
  cfg.ReadHeader();
  for (int i = 0; i < count; ++i) cfg.AppendRecord(ShareRecord(i));
  cfg.RequestWrite();
  cfg.Write();
  cfg.Close();
}

// The engine's load of the file: opened, its header and its records read; timed up to there
// (the records are let go after the clock stops, as a plain read's fields are).
size_t LoadRecords(const std::string& gbkPath, double* seconds) {
  CSettingsFile cfg;
  const auto t0 = Clock::now();
  cfg.Open(gbkPath);
  cfg.ReadHeader();
  cfg.ReadRecords();
  *seconds = Seconds(t0, Clock::now());
  const size_t n = cfg.RecordCount();
  cfg.Close();
  return n;
}

struct Fields {
  std::string path, hash, kind, name;
  uint16_t state = 0, published = 0;
};

// The same bytes read in the same pieces, and each record's fields taken out, without folding;
// timed as the load is.
size_t PlainRead(const std::string& nativePath, double* seconds) {
  std::vector<Fields> out;
  const auto t0 = Clock::now();
  const int fd = open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t head[cfg::kHeaderSize];
  if (pread(fd, head, sizeof head, 0) != ssize_t(sizeof head)) {
    close(fd);
    return 0;
  }
  const uint32_t count = GetLE32(head + cfg::kCount);
  constexpr uint32_t kPerRead = 1024;
  std::vector<uint8_t> chunk;
  out.reserve(count);
  for (uint32_t first = 0; first < count; first += kPerRead) {
    const uint32_t n = std::min(kPerRead, count - first);
    chunk.resize(size_t(n) * cfg::kRecordSize);
    if (pread(fd, chunk.data(), chunk.size(), off_t(cfg::kHeaderSize + uint64_t(first) * cfg::kRecordSize)) !=
        ssize_t(chunk.size()))
      break;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* rec = chunk.data() + size_t(i) * cfg::kRecordSize;
      Fields f;
      f.path = GetText(rec + cfg::kPath, cfg::kPathSize);
      f.hash = GetText(rec + cfg::kHash, cfg::kHashSize);
      f.kind = GetText(rec + cfg::kKind, cfg::kKindSize);
      f.name = GetText(rec + cfg::kName, cfg::kNameSize);
      f.state = GetLE16(rec + cfg::kState);
      f.published = GetLE16(rec + cfg::kPublished);
      out.push_back(std::move(f));
    }
  }
  close(fd);
  *seconds = Seconds(t0, Clock::now());
  return out.size();
}

// Median seconds of the engine's load and of the plain read of a file of `count` share records,
// taking turns so that both meet the same page cache.
bool TimeLoads(const std::string& dir, int count, double* load, double* plain) {
  const std::string native = dir + "shares-" + std::to_string(count) + ".cfg";
  std::string gbk;
  if (!plat::FromNativePath(native, gbk)) return false;
  WriteShares(gbk, count);
  const int rounds = 41;
  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    const auto timeLoad = [&] {
      double t = 0;
      const size_t n = LoadRecords(gbk, &t);
      ours.push_back(t);
      return n == size_t(count);
    };
    const auto timePlain = [&] {
      double t = 0;
      const size_t n = PlainRead(native, &t);
      peer.push_back(t);
      return n == size_t(count);
    };
    const bool ok = round % 2 ? (timePlain() && timeLoad()) : (timeLoad() && timePlain());
    if (!ok) {
      printf("the file of %d records did not read back whole\n", count);
      return false;
    }
  }
  *load = morvex::test::Median(ours);
  *plain = morvex::test::Median(peer);
  printf("load of %d share records, median of %d: %.1f ms (plain read %.1f ms)\n", count, rounds, *load * 1e3,
         *plain * 1e3);
  std::filesystem::remove(native);
  return true;
}

int Run() {
  const morvex::test::TempFolder folder("hawser-bench");
  const std::string dir = folder.Dir();
  std::filesystem::create_directories(dir + "Data");
  std::string path;
  if (!plat::FromNativePath(dir + "rivlo.cfg", path)) return 1;
  const std::string nativePath = dir + "rivlo.cfg";
  const int kTasks = 1000, kRounds = 201;

  size_t bytes = 0;
  std::vector<double> engineTimes, peerTimes, ratios;
  {
    CSettingsFile cfg;
    cfg.Open(path);
    cfg.ReadHeader();
    for (int i = 0; i < kTasks; ++i) cfg.AppendRecord(MakeRecord(i));
    cfg.SetPeerId("RiV0222-ABCDEF123456");
    cfg.RequestWrite();
    cfg.Write();
    bytes = std::filesystem::file_size(nativePath);
    std::vector<char> image(bytes);
    {
      std::ifstream f(nativePath, std::ios::binary);
      f.read(image.data(), std::streamsize(bytes));
    }
    std::string peerPath = dir + "peer.cfg";
    // Start with the disk quiet: what earlier programs left dirty would otherwise be written back
    // in the middle of the rounds.
    sync();
    const auto save = [&](int round) {
      const TaskConfigRecord changed = MakeRecord(round % kTasks);
      const auto t0 = Clock::now();
      cfg.FindByPath(changed.Path(), 0)->SetState(round % 2 ? 1 : 3);
      cfg.RequestWrite();
      cfg.Write();
      return Seconds(t0, Clock::now());
    };
    const auto writeOnce = [&] {
      const auto t0 = Clock::now();
      int fd = open(peerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const ssize_t w = write(fd, image.data(), image.size());
      close(fd);
      return w == ssize_t(image.size()) ? Seconds(t0, Clock::now()) : -1.0;
    };
    // The two take turns going first, so that both meet the same state of the page cache and the
    // disk, and neither always meets the writeback the other started.
    for (int round = 0; round < kRounds; ++round) {
      double ours, peer;
      if (round % 2) {
        peer = writeOnce();
        ours = save(round);
      } else {
        ours = save(round);
        peer = writeOnce();
      }
      if (peer < 0) return 1;
      engineTimes.push_back(ours);
      peerTimes.push_back(peer);
      ratios.push_back(ours / peer);
    }
    cfg.Close();
  }
  printf("settings save with %d tasks: %zu bytes each time\n", kTasks, bytes);
  // Medians: one round that met another program's disk traffic does not decide the result.
  const double engine = morvex::test::Median(engineTimes), peer = morvex::test::Median(peerTimes);
  printf("engine save (temporary file and rename), median of %d: %.3f ms\n", kRounds, engine * 1e3);
  printf("single write of the same bytes, median of %d: %.3f ms\n", kRounds, peer * 1e3);

  // The engine itself, started on that file and left idle.
  setenv("MORVEX_PROGRAM_DIR", dir.c_str(), 1);
  long before = morvex::test::ResidentKiB();
  if (init() != 0 || run() != 0) {
    printf("engine did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  long idle = morvex::test::ResidentKiB();
  printf("records loaded: %zu\n", CSettingsFile::Instance().RecordCount());
  printf("resident with %d tasks loaded, idle: %.1f MiB (process before start: %.1f MiB; limit 64 MiB)\n",
         kTasks, idle / 1024.0, before / 1024.0);
  terminal();
  // Every thread the engine started has ended: only this one is left, beside the platform's
  // socket-event monitor, which lives as long as the process.
  std::vector<std::string> left;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  do {
    left.clear();
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm"), name);
      if (t.path().filename() != std::to_string(getpid()) && name != "socket events") left.push_back(name);
    }
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (!left.empty() && Clock::now() < deadline);
  if (!left.empty()) {
    printf("%zu threads still running 5 s after the engine stopped:", left.size());
    for (const std::string& name : left) printf(" %s", name.c_str());
    printf("\n");
    return 1;
  }
  // The median of the rounds' ratios: each round's two writes met the same writeback of the disk.
  printf("settings save vs single write: %.2f (ratio of the medians %.2f)\n", morvex::test::Median(ratios),
         engine / peer);

  double load10 = 0, plain10 = 0, load20 = 0, plain20 = 0;
  if (!TimeLoads(dir, 10000, &load10, &plain10) || !TimeLoads(dir, 20000, &load20, &plain20)) return 1;
  // The load grows in line with the records (2 when it does exactly), and costs a small multiple
  // of taking the fields out.
  printf("many records: 20000 vs 10000 %.2f, 10000 vs a plain read %.2f\n", load20 / load10,
         load10 / plain10);
  return 0;
}

}  // namespace

// Everything, engine and peers, in a network namespace of its own with only loopback.
int main() {
  return morvex::test::RunInNetNamespace([&] { return Run(); });
}
