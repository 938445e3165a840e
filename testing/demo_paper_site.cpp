/*
 * Has a Python script write numbered PDFs into `made` under the site root and copies them to the
 * two papers' paths; a failed script or copy gives false.
 */
#include "testing/demo_paper_site.h"

#include <string>

#include "testing/command.h"
#include "testing/source_tree.h"

namespace morvex::test {

namespace fs = std::filesystem;

bool MakeDemoPaperSite(const fs::path& www) {
  const fs::path made = www / "made";
  std::error_code ec;
  fs::create_directories(made, ec);
  auto r = RunCommand(
      {"/usr/bin/python3", SourcePath("testing/pages/make_demo_pages.py").string(), made.string(), "4"});
  if (r.exitCode != 0) return false;
  fs::create_directories(www / "courier/0305", ec);
  fs::create_directories(www / "ledger/e", ec);
  // Without an overwrite option copy_file fails on an existing target, so `www` must not already
  // hold these pages.
  for (int i = 1; i <= 4; ++i)
    if (!fs::copy_file(made / ("demo" + std::to_string(i) + ".pdf"),
                       www / ("courier/0305/p" + std::to_string(i) + ".pdf"), ec))
      return false;
  // i = 1 copies demo3.pdf to p1.pdf.
  for (int i = 1; i <= 2; ++i)
    if (!fs::copy_file(made / ("demo" + std::to_string(i + 2) + ".pdf"),
                       www / ("ledger/e/p" + std::to_string(i) + ".pdf"), ec))
      return false;
  return true;
}

}  // namespace morvex::test
