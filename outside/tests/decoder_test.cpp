// The PDF renderer against pdftoppm, whose rasteriser it shares: whole pages at the reader's
// resolutions, parts of pages (clips, strips, negative origins) against crops of a whole page,
// and files that are not PDF.
#include "outside/decoder/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace {

using morvex::test::RunCommand;
using morvex::test::TempFolder;

// Owns the pixels that a test draws into or compares with: four bytes each, top row first, no
// padding between rows.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  // The context borrows both the pixels and the clip list, so the bitmap and the vector passed in
  // must outlive its use. An empty list becomes a null pointer, which the tests take to mean that
  // nothing is clipped.
  DecoderDC Dc(const std::vector<DecoderRect>& clips = {}) {
    DecoderDC dc;
    dc.pixels = bgra.data();
    dc.width = width;
    dc.height = height;
    dc.stride = width * 4;
    dc.clips = clips.empty() ? nullptr : clips.data();
    dc.clipCount = int32_t(clips.size());
    return dc;
  }
  const uint8_t* At(int x, int y) const { return &bgra[(size_t(y) * width + x) * 4]; }
};

// The fill value marks pixels that nobody has drawn, so tests can tell untouched areas from white
// paper.
Bitmap Blank(int w, int h, uint8_t fill = 0x40) {
  Bitmap b;
  b.width = w;
  b.height = h;
  b.bgra.assign(size_t(w) * h * 4, fill);
  return b;
}

// A binary PPM (P6, maxval 255) as pdftoppm writes it.
Bitmap ReadPpm(const std::string& bytes) {
  Bitmap b;
  size_t pos = 0;
  std::vector<int> fields;
  // Collects four words split by white space: the magic, the width, the height and the maximum
  // value. The magic is stored as 6 so that all four fit in one list of numbers.
  while (fields.size() < 4 && pos < bytes.size()) {
    while (pos < bytes.size() && isspace(uint8_t(bytes[pos]))) ++pos;
    size_t start = pos;
    while (pos < bytes.size() && !isspace(uint8_t(bytes[pos]))) ++pos;
    std::string word = bytes.substr(start, pos - start);
    fields.push_back(word == "P6" ? 6 : std::atoi(word.c_str()));
  }
  // Exactly one white-space byte ends the header. Skipping more could swallow pixel bytes that
  // happen to have the value of a space or a line feed.
  ++pos;
  if (fields.size() < 4 || fields[0] != 6) return b;
  b.width = fields[1];
  b.height = fields[2];
  // Short pixel data gives an empty bitmap, which the caller notices by its zero width.
  if (bytes.size() < pos + size_t(b.width) * b.height * 3) return Bitmap{};
  b.bgra.resize(size_t(b.width) * b.height * 4);
  for (size_t i = 0; i < size_t(b.width) * b.height; ++i) {
    // The file stores red, green, blue; the bitmap wants blue first, so bytes 0 and 2 change
    // places.
    b.bgra[i * 4 + 0] = uint8_t(bytes[pos + i * 3 + 2]);
    b.bgra[i * 4 + 1] = uint8_t(bytes[pos + i * 3 + 1]);
    b.bgra[i * 4 + 2] = uint8_t(bytes[pos + i * 3 + 0]);
    b.bgra[i * 4 + 3] = 0xff;
  }
  return b;
}

// Makes the demo PDFs once for a whole suite and shares them among its tests through folder_. The
// parameterised suite below inherits the set-up and runs it again for itself, after or before this
// one but not at the same time, so one static pointer is enough.
class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder("decoder");
    auto made =
        RunCommand({"/usr/bin/python3", morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
                    folder_->Dir(), "1"});
    ASSERT_EQ(made.exitCode, 0) << "python3-reportlab (scripts/debian-packages.txt)";
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::string Pdf(const std::string& name) { return folder_->Path(name).string(); }
  // The same file as the reader names it (GBK), which is what the decoder takes.
  static std::string PdfText(const std::string& name) { return plat::Utf8ToGbkLossy(Pdf(name)); }

  // Holds a document and its first page for one scope. When the document cannot be loaded the page
  // stays 0 as well, so tests need to check only the page.
  struct Open {
    int32_t doc = 0;
    int32_t page = 0;
    explicit Open(const std::string& path) {
      doc = FPDF_LoadDocument(path.c_str(), "");
      if (doc) page = FPDF_LoadPage(doc, 0);
    }
    // The page goes first, because closing the document makes its page handles stale.
    ~Open() {
      FPDF_ClosePage(page);
      FPDF_CloseDocument(doc);
    }
  };

  static TempFolder* folder_;
};
TempFolder* Pages::folder_ = nullptr;

// One case per page and resolution: together they take longer than a test's time-out on a
// loaded machine.
class PagesAtResolutions : public Pages,
                           public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(PagesAtResolutions, PopplerToolsRenderTheSamePixelsAtTheReadersResolution) {
  const auto [name, dpi] = GetParam();
  std::string out = folder_->Path("ref").string();
  // The reader asks for a size, from which the resolution follows per axis.
  const int w = int(std::ceil(595.28 * dpi / 72)), h = int(std::ceil(841.89 * dpi / 72));
  // At 96 dpi the size is 794 x 1123, rounded up from 793.7 x 1122.5. With -singlefile the output
  // name gets no page number, so the result is found at out plus ".ppm".
  auto ran = RunCommand({"pdftoppm", "-scale-to-x", std::to_string(w), "-scale-to-y", std::to_string(h),
                         "-singlefile", Pdf(name), out});
  ASSERT_EQ(ran.exitCode, 0) << "poppler-utils (scripts/debian-packages.txt)";
  Bitmap ref = ReadPpm(morvex::test::ReadWholeFile(out + ".ppm"));
  ASSERT_GT(ref.width, 0);
  Open open(PdfText(name));
  ASSERT_NE(open.page, 0);
  Bitmap mine = Blank(ref.width, ref.height);
  DecoderDC dc = mine.Dc();
  FPDF_RenderPage(&dc, open.page, 0, 0, ref.width, ref.height, 0, 0);
  // Two measures are kept: sum adds up every channel difference, while off counts pixels with a
  // channel more than 16 levels away. The first catches a slight shift over the whole page, the
  // second a few badly wrong pixels that an average would hide.
  uint64_t sum = 0;
  uint64_t off = 0;
  for (int y = 0; y < ref.height; ++y) {
    for (int x = 0; x < ref.width; ++x) {
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        int d = std::abs(int(mine.At(x, y)[c]) - int(ref.At(x, y)[c]));
        sum += d;
        worst = std::max(worst, d);
      }
      off += worst > 16;
    }
  }
  double pixels = double(ref.width) * ref.height;
  // The mean difference must stay under half a level. At 72 dpi the page has 596 x 842 = 501832
  // pixels, so at most 501 of them may be far off.
  EXPECT_LT(double(sum) / (pixels * 3), 0.5);
  EXPECT_LT(double(off) / pixels, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Pages, PagesAtResolutions,
                         ::testing::Combine(::testing::Values("demo1.pdf", "dense.pdf"),
                                            ::testing::Values(72, 96, 150)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, int>>& info) {
                           // Test names may not contain a dot, so the extension is cut: demo1.pdf
                           // at 72 becomes demo1At72.
                           std::string name = std::get<0>(info.param);
                           return name.substr(0, name.find('.')) + "At" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(Pages, PartsOfAPageEqualCropsOfTheWholePage) {
  Open open(PdfText("dense.pdf"));
  ASSERT_NE(open.page, 0);
  EXPECT_NEAR(FPDF_GetPageWidth(open.page), 595.27, 0.01);
  EXPECT_NEAR(FPDF_GetPageHeight(open.page), 841.89, 0.01);
  // This keeps the page's proportions: 900 * 841.89 / 595.27 is about 1273.
  const int w = 900, h = 1273;
  Bitmap whole = Blank(w, h);
  DecoderDC all = whole.Dc();
  FPDF_RenderPage(&all, open.page, 0, 0, w, h, 0, 0);

  struct Case {
    const char* what;
    int originX, originY;  // the page's corner on the context
    int dcW, dcH;
    std::vector<DecoderRect> clips;
  };
  // Clips are left, top, right, bottom, with right and bottom excluded. The four rectangles of the
  // hole case surround the square from 100 to 200, which must keep its fill. An origin of -300,
  // -500 puts page pixel (300, 500) at the context's corner.
  const Case cases[] = {
      {"window onto the middle", -300, -500, 320, 240, {}},
      {"page past the right and bottom", 100, 60, 400, 300, {}},
      {"strip after a scroll", -10, -700, 500, 300, {{0, 280, 500, 300}}},
      {"clip with a hole",
       -50,
       -50,
       300,
       300,
       {{0, 0, 300, 100}, {0, 100, 100, 200}, {200, 100, 300, 200}, {0, 200, 300, 300}}},
      {"clip outside the context", 0, 0, 200, 200, {{150, 150, 400, 400}, {-50, -50, 20, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bitmap part = Blank(c.dcW, c.dcH, 0x40);
    DecoderDC dc = part.Dc(c.clips);
    FPDF_RenderPage(&dc, open.page, c.originX, c.originY, w, h, 0, 0);
    int wrong = 0;
    for (int y = 0; y < c.dcH; ++y) {
      for (int x = 0; x < c.dcW; ++x) {
        // The expected pixel is worked out here independently of the renderer: the whole page's
        // pixel where clip and page overlap, the fill everywhere else.
        bool inClip = c.clips.empty();
        for (const DecoderRect& r : c.clips)
          inClip |= x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        int px = x - c.originX, py = y - c.originY;
        bool onPage = px >= 0 && py >= 0 && px < w && py < h;
        uint8_t expect[4] = {0x40, 0x40, 0x40, 0x40};
        if (inClip && onPage) std::memcpy(expect, whole.At(px, py), 4);
        // Differences of up to 2 levels are accepted, and the fourth byte is not compared.
        for (int k = 0; k < 3; ++k) wrong += std::abs(int(part.At(x, y)[k]) - int(expect[k])) > 2;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Short strips come from kept bands of rows: walking down the page (across band edges), at a
// second scale of the same page and on a second page, each strip still equals its crop.
TEST_F(Pages, StripsDownThePageEqualCropsAtEveryScale) {
  Open dense(PdfText("dense.pdf"));
  Open demo(PdfText("demo1.pdf"));
  ASSERT_NE(dense.page, 0);
  ASSERT_NE(demo.page, 0);
  struct Case {
    int32_t page;
    int w, h;
  };
  // The first size comes back at the end, so returning to an earlier page and scale is covered
  // too.
  for (const Case& c : {Case{dense.page, 900, 1273}, Case{dense.page, 1000, 1414}, Case{demo.page, 900, 1273},
                        Case{dense.page, 900, 1273}}) {
    SCOPED_TRACE(c.w);
    Bitmap whole = Blank(c.w, c.h);
    DecoderDC all = whole.Dc();
    FPDF_RenderPage(&all, c.page, 0, 0, c.w, c.h, 0, 0);
    const int panelW = 400, panelH = 300;
    int wrong = 0;
    // The step equals the strip's height, so strips adjoin without gaps: the first shows page rows
    // 253 to 299, the next 300 to 346.
    for (int scrolled = 0; scrolled + panelH <= c.h; scrolled += 47) {
      Bitmap part = Blank(panelW, panelH, 0x40);
      const std::vector<DecoderRect> strip = {{0, panelH - 47, panelW, panelH}};
      DecoderDC dc = part.Dc(strip);
      FPDF_RenderPage(&dc, c.page, -30, -scrolled, c.w, c.h, 0, 0);
      for (int y = panelH - 47; y < panelH; ++y)
        for (int x = 0; x < panelW; ++x)
          for (int k = 0; k < 3; ++k)
            wrong += std::abs(int(part.At(x, y)[k]) - int(whole.At(x + 30, y + scrolled)[k])) > 2;
      // Nothing outside the strip was touched.
      wrong += part.At(0, 0)[0] != 0x40;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(Pages, HostileFilesAndStaleHandlesFailCleanly) {
  TempFolder junk("decoder-junk");
  std::string pdf = morvex::test::ReadWholeFile(Pdf("demo1.pdf"));
  junk.WriteFile("empty.pdf", "");
  junk.WriteFile("text.pdf", "not a pdf at all\n");
  junk.WriteFile("truncated.pdf", pdf.substr(0, pdf.size() / 3));
  junk.WriteFile("header.pdf",
                 "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                 "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n");
  // Each file must either fail to load or give a page that can be drawn. The truncated one may go
  // either way, since poppler can rebuild some damaged files; the others must give no page.
  for (const char* name : {"missing.pdf", "empty.pdf", "text.pdf", "truncated.pdf", "header.pdf"}) {
    SCOPED_TRACE(name);
    int32_t doc = FPDF_LoadDocument(plat::Utf8ToGbkLossy(junk.Path(name).string()).c_str(), "");
    int32_t page = doc ? FPDF_LoadPage(doc, 0) : 0;
    if (page) {
      // What poppler recovers must still draw within bounds.
      Bitmap b = Blank(50, 50);
      DecoderDC dc = b.Dc();
      FPDF_RenderPage(&dc, page, 0, 0, 50, 50, 0, 0);
    }
    FPDF_ClosePage(page);
    FPDF_CloseDocument(doc);
    if (std::string(name) != "truncated.pdf") {
      EXPECT_EQ(page, 0);
    }
  }
  EXPECT_EQ(FPDF_LoadDocument(nullptr, ""), 0);

  Open open(PdfText("demo1.pdf"));
  ASSERT_NE(open.page, 0);
  EXPECT_EQ(FPDF_LoadPage(open.doc, 1), 0);
  EXPECT_EQ(FPDF_LoadPage(open.doc, -1), 0);
  // Keeps a page handle beyond the life of its document, to be used as a stale one below.
  int32_t doc = FPDF_LoadDocument(PdfText("demo1.pdf").c_str(), "");
  int32_t page = FPDF_LoadPage(doc, 0);
  FPDF_CloseDocument(doc);
  EXPECT_EQ(FPDF_GetPageWidth(page), 0);  // the page went with its document
  Bitmap b = Blank(20, 20);
  DecoderDC dc = b.Dc();
  // A stale page, an empty or negative size and a missing context must each be ignored; the
  // comparison at the end shows that no byte of the bitmap changed.
  FPDF_RenderPage(&dc, page, 0, 0, 20, 20, 0, 0);
  FPDF_RenderPage(&dc, open.page, 0, 0, 0, -5, 0, 0);
  FPDF_RenderPage(nullptr, open.page, 0, 0, 20, 20, 0, 0);
  EXPECT_EQ(b.bgra, Blank(20, 20).bgra);
}

}  // namespace
