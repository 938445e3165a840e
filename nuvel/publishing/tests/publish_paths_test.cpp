// Joins, the page files of a folder, and the template editor's checks.
#include "nuvel/publishing/publish_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "nuvel/publishing/content_template.h"
#include "testing/temp_folder.h"

using namespace publishing;

TEST(PublishPaths, JoinsHaveExactlyOneSeparator) {
  struct Case {
    const char *localDir, *pdfAddr, *urlDir, *name, *local, *remote;
  } cases[] = {
      {"D:\\", "http://h", "20240101", "a.pdf", "D:\\a.pdf", "http://h/20240101/a.pdf"},
      {"D:\\pages", "http://h/up/", "20240101", "a.pdf", "D:\\pages\\a.pdf", "http://h/up/20240101/a.pdf"},
      {"D:\\pages\\\\", "http://h/up//", "20240101", "a.pdf", "D:\\pages\\a.pdf",
       "http://h/up/20240101/a.pdf"},
      {"/srv/pages/", "http://", "20240101", "a.pdf", "/srv/pages\\a.pdf", "http://20240101/a.pdf"},
      {"D:\\p", "morvextp://h/c:\\\\up", "20240101", "a.pdf", "D:\\p\\a.pdf",
       "morvextp://h/c:\\\\up\\\\20240101\\\\a.pdf"},
      {"D:\\p", "MorvexTP://h/c:\\\\up\\\\", "20240101", "a.pdf", "D:\\p\\a.pdf",
       "MorvexTP://h/c:\\\\up\\\\20240101\\\\a.pdf"},
      {"D:\\p", "http://h/up", "", "a.pdf", "D:\\p\\a.pdf", "http://h/up/a.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdfAddr);
    EXPECT_EQ(LocalPagePath(c.localDir, c.name), c.local);
    EXPECT_EQ(RemotePagePath(c.pdfAddr, c.urlDir, c.name), c.remote);
  }
  // An empty folder yields the bare name rather than "/a.pdf", and a slash already at its end is
  // not doubled.
  EXPECT_EQ(PartURL("", "a.pdf"), "a.pdf");
  EXPECT_EQ(PartURL("20240101", "a.pdf"), "20240101/a.pdf");
  EXPECT_EQ(PartURL("20240101/", "a.pdf"), "20240101/a.pdf");
  EXPECT_EQ(JoinPath("http://h/a", "/", "x.jpg"), "http://h/a/x.jpg");
}

TEST(PublishPaths, PageFilesAreRegularPdfFilesInNameOrder) {
  morvex::test::TempFolder dir("publish-pages");
  // Written out of order, so a sorted result cannot come from the order of creation. The extension
  // counts in either case, but it must come last and have a name before it, which drops
  // "c.pdf.bak" and ".pdf".
  for (const char* name : {"c.pdf", "b.PDF", "a.pdf", "c.pdf.bak", "notes.txt", "第2版.pdf", ".pdf"})
    dir.WriteFile(name, "%PDF");
  // A folder is left out even when its name ends in .pdf, and so is a link, although its target is
  // a page file.
  std::filesystem::create_directory(dir.Path("x.pdf"));
  std::filesystem::create_symlink(dir.Path("a.pdf"), dir.Path("link.pdf"));
  EXPECT_EQ(PageFilesIn(dir.Root().string()),
            (std::vector<std::string>{"a.pdf", "b.PDF", "c.pdf", "第2版.pdf"}));
  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(PageFilesIn(dir.Path("missing").string()).empty());
}

TEST(PublishPaths, StoredPageNamesAreBareNames) {
  for (const char* good : {"a.pdf", "B.PDF", "第1版.pdf", "a b.pdf"})
    EXPECT_TRUE(IsBarePageName(good)) << good;
  // Both separators, a colon, two dots in a row, a control character and a last extension other
  // than .pdf each spoil a name.
  for (const char* bad :
       {"", ".pdf.exe", "a/b.pdf", "a\\b.pdf", "..pdf", "a..b.pdf", "c:x.pdf", "a\tb.pdf", "a.pdf/"})
    EXPECT_FALSE(IsBarePageName(bad)) << bad;
}

TEST(TemplateInput, ChecksInOrderWithTheFirstFailure) {
  // The values follow the declaration order of the fields, and each passes its check, so a row's
  // change alone decides the outcome.
  const TTemplateInput good{"t", "D:\\p", "1", "2", "e", "p", "morvextp://h/d:\\\\pages", "http://h/a"};
  struct Case {
    const char* name;
    void (*change)(TTemplateInput&);
    // The first check that fails, counted from 1, or 0 when all pass. The single-backslash row
    // reaches check 10 only because its address passes check 8.
    int failed;
  } cases[] = {
      {"all good", [](TTemplateInput&) {}, 0},
      {"blank name", [](TTemplateInput& i) { i.TemplateName = "  "; }, 1},
      {"name and folder blank: the first", [](TTemplateInput& i) { i.TemplateName = i.LocalDir = ""; }, 1},
      {"folder", [](TTemplateInput& i) { i.LocalDir = ""; }, 2},
      {"company", [](TTemplateInput& i) { i.CompanyID = " "; }, 3},
      {"paper", [](TTemplateInput& i) { i.PaperID = ""; }, 4},
      {"publisher", [](TTemplateInput& i) { i.E164Name = ""; }, 5},
      {"password", [](TTemplateInput& i) { i.Password = ""; }, 6},
      {"address", [](TTemplateInput& i) { i.PdfAddr = ""; }, 7},
      {"xhttpx", [](TTemplateInput& i) { i.PdfAddr = "xhttpx"; }, 8},
      // The uploader has no FTP and goes to its own ports: such an address fails every page.
      {"ftp", [](TTemplateInput& i) { i.PdfAddr = "ftp://x"; }, 8},
      {"http with a port", [](TTemplateInput& i) { i.PdfAddr = "http://h:8080/pages"; }, 8},
      {"morvextp with a port", [](TTemplateInput& i) { i.PdfAddr = "morvextp://h:16000/d:\\\\p"; }, 8},
      {"a colon after the host is no port", [](TTemplateInput& i) { i.PdfAddr = "http://h/a:b"; }, 0},
      {"HTTP in capitals", [](TTemplateInput& i) { i.PdfAddr = "HTTP://h"; }, 0},
      {"advert head", [](TTemplateInput& i) { i.AdverURLHead = "h/a"; }, 9},
      {"advert head ftp", [](TTemplateInput& i) { i.AdverURLHead = "ftp://h/a"; }, 9},
      {"advert head with a port", [](TTemplateInput& i) { i.AdverURLHead = "http://h:81/a"; }, 9},
      {"one backslash", [](TTemplateInput& i) { i.PdfAddr = "morvextp://host/d:\\pages"; }, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps one row's change out of the next.
    TTemplateInput in = good;
    c.change(in);
    const TInputCheck r = ValidateTemplateInput(in);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(std::string(r.message).empty(), c.failed == 0);
  }
  EXPECT_STREQ(ValidateTemplateInput(TTemplateInput{}).message, "模板名称必须填写");
}
