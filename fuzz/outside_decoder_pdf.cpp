// A page file as downloaded: opened, measured and drawn small.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "outside/decoder/decoder.h"

// fontconfig, which poppler asks for fonts, keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/outside_decoder_pdf." + std::to_string(getpid()) + ".pdf";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  int32_t doc = FPDF_LoadDocument(path.c_str(), "");
  int32_t page = doc ? FPDF_LoadPage(doc, 0) : 0;
  if (page && FPDF_GetPageWidth(page) > 0 && FPDF_GetPageHeight(page) > 0) {
    std::vector<uint8_t> pixels(64 * 64 * 4);
    DecoderRect clip{8, 8, 56, 56};
    DecoderDC dc{pixels.data(), 64, 64, 64 * 4, &clip, 1};
    FPDF_RenderPage(&dc, page, -4, -4, 72, 72, 0, 0);
  }
  FPDF_ClosePage(page);
  FPDF_CloseDocument(doc);
  std::remove(path.c_str());
  return 0;
}
