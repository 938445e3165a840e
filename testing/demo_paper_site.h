#pragma once
// The demo paper catalogue's pages where its addresses point: reportlab pages under `www`
// ("courier/0305/p1..4.pdf" for paper 101, "ledger/e/p1..2.pdf" for paper 102), for nginx to
// serve on port 80 inside a network namespace.
#include <filesystem>

namespace morvex::test {

bool MakeDemoPaperSite(const std::filesystem::path& www);

}  // namespace morvex::test
