// Page file names from what the server says: the core's change-file name or the URL's tail.
#include "nuvel/reader/page_file_name.h"

#include <gtest/gtest.h>

namespace {

// Runs PageFileName for page 3 over a table of URLs and core names, and compares the result with
// the folder plus the expected file name. A row with a null file stands for one of two outcomes,
// told apart afterwards by the shape of its URL: a refusal, or a long core name kept whole.
TEST(DownloadFileNameTest, NamesFromCoreAndUrl) {
  const std::string folder = "C:\\pdf\\1001\\";
  struct Case {
    const char* url;
    std::string coreName;
    const char* file;  // null: not downloaded
  };
  const Case cases[] = {
      {"http://h/p/x.pdf", "abc", "(3)abc.pdf"},
      {"http://h/p/x.pdf", "a.PDF", "(3)a.PDF.pdf"},  // case-sensitive test
      {"http://h/p/x.pdf", "", "(3)x.pdf"},
      {"http://h/p/x.PDF", "", "(3)3.pdf"},
      {"http://h/p/x", "", "(3)3.pdf"},
      {"http://h/p/..\\..\\Nuvel.pdf", "", "(3)3.pdf"},  // would leave the folder
      {"http://h/p/x.pdf", "..\\x", "(3)3.pdf"},
      {"http://h/p/x.pdf", "a/b", "(3)3.pdf"},
      {"http://h/p/x.pdf", "..", "(3)3.pdf"},
      {"http://h/p/x.pdf", "c:x.pdf", "(3)3.pdf"},
      {"http://h/p/x.pdf", std::string("a\nb"), "(3)3.pdf"},
      {"http://h/p/x.pdf", std::string(201, 'n'), "(3)3.pdf"},
      {"http://h/p/x.pdf", std::string(200, 'n'), nullptr},  // long but allowed: checked below
      {"/x.pdf", "", nullptr},
      {"x.pdf", "abc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.coreName);
    // A sentinel value, so a refused call can be seen to leave the output as it was.
    std::string file = "unchanged";
    const bool valid = PageFileName(folder, 3, c.url, c.coreName, &file);
    if (c.file) {
      EXPECT_TRUE(valid);
      EXPECT_EQ(file, folder + c.file);
    } else if (c.url[0] == '/' || std::string(c.url).find('/') == std::string::npos) {
      EXPECT_FALSE(valid);
      EXPECT_EQ(file, "unchanged");
    } else {
      // Of the null rows, the one with 200 characters gets here and keeps its name; at 201 the
      // name falls back to (3)3.pdf.
      EXPECT_TRUE(valid);
      EXPECT_EQ(file, folder + "(3)" + c.coreName + ".pdf");
    }
  }
}

}  // namespace
