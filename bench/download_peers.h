#pragma once
// What the download benchmarks measure against: nginx serving a folder on loopback, and the
// curl program fetching from it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/command.h"
#include "testing/static_nginx.h"

// Starts nginx on `www` and finds curl; false, with the reason printed, when either is missing.
inline bool StartDownloadPeers(const std::filesystem::path& www, morvex::test::StaticNginx& nginx,
                               std::string* curl) {
  if (!nginx.Start(www)) {
    std::printf("%s\n", nginx.Error().c_str());
    return false;
  }
  *curl = morvex::test::FindProgram("curl");
  if (curl->empty()) {
    std::printf("curl is missing\n");
    return false;
  }
  return true;
}
