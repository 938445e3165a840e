// The PDF renderer drawing the demo pages (and a dense one) at 150 dpi, open to close, against
// `pdftoppm -r 150` of the same files in the same run. The last line is the time ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "outside/decoder/decoder.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace {

constexpr int kDemoPages = 5;
constexpr int kRounds = 5;
constexpr int kDpi = 150;

uint64_t RenderAll(const std::vector<std::string>& files) {
  uint64_t sum = 0;
  std::vector<uint8_t> pixels;
  for (const std::string& f : files) {
    int32_t doc = FPDF_LoadDocument(f.c_str(), "");
    int32_t page = FPDF_LoadPage(doc, 0);
    const int w = int(std::ceil(FPDF_GetPageWidth(page) * kDpi / 72));
    const int h = int(std::ceil(FPDF_GetPageHeight(page) * kDpi / 72));
    pixels.assign(size_t(w) * h * 4, 0xff);
    DecoderDC dc{pixels.data(), w, h, w * 4, nullptr, 0};
    FPDF_RenderPage(&dc, page, 0, 0, w, h, 0, 0);
    sum += pixels[pixels.size() / 2];
    FPDF_ClosePage(page);
    FPDF_CloseDocument(doc);
  }
  return sum;
}

uint64_t PdftoppmAll(const std::vector<std::string>& files, const std::string& out) {
  uint64_t ok = 0;
  for (const std::string& f : files) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("pdftoppm", "pdftoppm", "-r", "150", "-singlefile", f.c_str(), out.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

}  // namespace

int main() {
  morvex::test::TempFolder folder("decoder-bench", "/dev/shm");
  auto made = morvex::test::RunCommand({"/usr/bin/python3",
                                        morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
                                        folder.Dir(), std::to_string(kDemoPages)});
  if (made.exitCode != 0) {
    std::printf("python3-reportlab is missing\n");
    return 1;
  }
  std::vector<std::string> files;
  for (int i = 1; i <= kDemoPages; ++i)
    files.push_back(folder.Path("demo" + std::to_string(i) + ".pdf").string());
  files.push_back(folder.Path("dense.pdf").string());
  uint64_t check = 0;
  const double ours = morvex::test::MedianSeconds(
      kRounds, [&] { return RenderAll(files); }, check);
  uint64_t done = 0;
  const double peer = morvex::test::MedianSeconds(
      kRounds, [&] { return PdftoppmAll(files, folder.Path("out").string()); }, done);
  if (done != uint64_t(kRounds) * files.size()) {
    std::printf("pdftoppm failed\n");
    return 1;
  }
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(check));
  std::printf("%zu pages at %d dpi: decoder %.1f ms, pdftoppm %.1f ms\n", files.size(), kDpi, ours * 1000,
              peer * 1000);
  std::printf("decoder render vs pdftoppm: %.2f\n", ours / peer);
  return 0;
}
