// A publish file of 20,000 pages and 1,024 annexes: saving it against `dd conv=fsync` of the
// same bytes, loading it against `xmllint --noout` of its three XML blocks, and the resident
// memory a load adds. The load of the same publish through the XML parser is shown beside.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/string_block.h"
#include "nuvel/publishing/tests/null_publish_host.h"
#include "testing/command.h"
#include "testing/process_memory.h"
#include "testing/temp_folder.h"

using namespace publishing;

namespace {

constexpr int kPages = 20000, kAnnexes = 1024, kRuns = 7;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best time of a few runs; negative when a run failed.
template <typename F>
double Best(F&& f) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1;
    best = std::min(best, Seconds(t0));
  }
  return best;
}

}  // namespace

int main() {
  morvex::test::TempFolder dir("publish-bench");
  publishing::test::NullPublishHost host;
  host.annexes.assign(4, '\0');
  host.annexes[0] = static_cast<char>(kAnnexes & 0xFF), host.annexes[1] = static_cast<char>(kAnnexes >> 8);
  host.annexes.append(static_cast<std::size_t>(kAnnexes) * 100, 'a');

  TContentPublish publish(host);
  publish.FTemplate.LocalDir = "D:\\pages";
  publish.FTemplate.PdfAddr = "http://h/up";
  publish.FURLDir = "20240101";
  for (int i = 0; i < kPages; ++i) {
    auto item = std::make_unique<TPublishItem>();
    item->FFileName = "第" + std::to_string(i + 1) + "版.pdf";
    item->FPartID = i + 1;
    item->FTitle = i % 3 ? "" : "要闻 & 评论";
    item->FState = static_cast<uint8_t>(i % 5);
    publish.FItems.push_back(std::move(item));
  }
  const std::string path = dir.Path("p.epb").string();
  std::string error;
  const double save = Best([&] { return publish.SaveToFile(path, error); });
  const std::string copy = dir.Path("copy.epb").string();
  const double dd = Best([&] {
    return morvex::test::RunCommand({"dd", "if=" + path, "of=" + copy, "bs=1M", "conv=fsync", "status=none"})
               .exitCode == 0;
  });

  // The three blocks as files for xmllint; the same file with an XML declaration before its
  // items, which leaves them to the XML parser instead of the scan of our own layout.
  const std::string bytes = dir.ReadFile("p.epb");
  std::size_t at = 4;
  std::vector<std::string> blocks;
  std::string declared = bytes.substr(0, 4);
  for (int b = 0; b < 3; ++b) {
    std::string text;
    ReadStringBlock(bytes, at, text);
    const std::string name = "block" + std::to_string(b) + ".xml";
    dir.WriteFile(name, text);
    blocks.push_back(dir.Path(name).string());
    WriteStringBlock(declared, b == 2 ? "<?xml version=\"1.0\"?>" + text : text);
  }
  declared += bytes.substr(at);
  dir.WriteFile("declared.epb", declared);
  const std::string declaredPath = dir.Path("declared.epb").string();
  // The peer first, forked from a process not yet holding a loaded publish.
  const double xmllint = Best([&] {
    std::vector<std::string> argv{"xmllint", "--noout"};
    argv.insert(argv.end(), blocks.begin(), blocks.end());
    return morvex::test::RunCommand(argv).exitCode == 0;
  });
  const long before = morvex::test::ResidentKiB();
  std::size_t loadedItems = 0;
  const double load = Best([&] {
    TContentPublish loaded(host);
    const bool ok = loaded.LoadFromFile(path, error);
    loadedItems = loaded.FItems.size();
    return ok && loadedItems == static_cast<std::size_t>(kPages);
  });
  TContentPublish held(host);
  held.LoadFromFile(path, error);
  const long growth = morvex::test::ResidentKiB() - before;
  const double parsed = Best([&] {
    TContentPublish loaded(host);
    return loaded.LoadFromFile(declaredPath, error) &&
           loaded.FItems.size() == static_cast<std::size_t>(kPages);
  });
  if (save < 0 || dd < 0 || load < 0 || xmllint < 0 || parsed < 0) {
    std::fprintf(stderr, "a run failed: %s\n", error.c_str());
    return 1;
  }

  std::printf(
      "file %zu bytes, %zu pages loaded; best of %d: save %.2f ms, dd conv=fsync %.2f ms; "
      "load %.2f ms (%.2f ms with the items left to the XML parser), xmllint --noout %.2f ms; "
      "resident growth of a held load %ld KiB\n",
      bytes.size(), loadedItems, kRuns, save * 1e3, dd * 1e3, load * 1e3, parsed * 1e3, xmllint * 1e3,
      growth);
  std::printf("save vs dd conv=fsync: %.2f\n", save / dd);
  std::printf("load vs xmllint --noout: %.2f\n", load / xmllint);
  return 0;
}
