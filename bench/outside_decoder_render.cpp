// The PDF renderer drawing the demo pages (and a dense one) at 150 dpi, open to close, against
// poppler's own renderer (pdftoppm's rasteriser) called in-process on the same pages at the same
// size, with pdftoppm's settings, in the same run. The last line is the time ratio.
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "outside/decoder/decoder.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace {

constexpr int kDemoPages = 5;
constexpr int kRounds = 11;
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

// The same pages through poppler's C++ interface alone: load, render at the same size, close.
uint64_t PopplerAll(const std::vector<std::string>& files) {
  uint64_t sum = 0;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_hinting, false);
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_argb32);
  for (const std::string& f : files) {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(f));
    if (!doc) return 0;
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    if (!page) return 0;
    const poppler::image image = renderer.render_page(page.get(), kDpi, kDpi);
    if (!image.is_valid()) return 0;
    sum += uint8_t(image.const_data()[size_t(image.bytes_per_row()) * size_t(image.height() / 2)]);
  }
  return sum + 1;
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
  // The two side by side in each round, so that a ratio compares runs that met the same load on
  // the machine; the result is the median of the rounds' ratios.
  uint64_t check = 0;
  std::vector<double> ours, peers, ratios;
  for (int round = 0; round < kRounds; ++round) {
    // Which goes first alternates, so that neither always finds the caches the other left.
    uint64_t peerCheck = 0;
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = morvex::test::MedianSeconds(
          1, [&] { return RenderAll(files); }, check);
      b = morvex::test::MedianSeconds(
          1, [&] { return PopplerAll(files); }, peerCheck);
    } else {
      b = morvex::test::MedianSeconds(
          1, [&] { return PopplerAll(files); }, peerCheck);
      a = morvex::test::MedianSeconds(
          1, [&] { return RenderAll(files); }, check);
    }
    if (peerCheck == 0) {
      std::printf("poppler could not render the pages\n");
      return 1;
    }
    check += peerCheck;
    ours.push_back(a);
    peers.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(check));
  std::printf("%zu pages at %d dpi, median of %d rounds: decoder %.1f ms, poppler in-process %.1f ms\n",
              files.size(), kDpi, kRounds, morvex::test::Median(ours) * 1000,
              morvex::test::Median(peers) * 1000);
  std::printf("decoder render vs poppler in-process: %.2f\n", morvex::test::Median(ratios));
  return 0;
}
