#pragma once
// The browser's side of the web links: what would have been opened in it, and the registry's
// base address of the links.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/sync.h"
#include "wavelumen/play_list.h"

namespace wavelumen::test {

// What would have gone to the browser: "verb file parameters show" per call.
struct ShellRecorder {
  std::vector<std::string> opened;
  ShellRecorder() {
    SetShellOpen([this](std::string_view verb, std::string_view file, std::string_view params,
                        std::string_view, int show) -> intptr_t {
      opened.push_back(std::string(verb) + " " + std::string(file) + " " + std::string(params) + " " +
                       std::to_string(show));
      return 42;
    });
  }
  ~ShellRecorder() { SetShellOpen(nullptr); }
  ShellRecorder(const ShellRecorder&) = delete;
  ShellRecorder& operator=(const ShellRecorder&) = delete;
};

inline void SetHomeUrl(const std::string& value, uint32_t type = plat::REG_SZ) {
  plat::HKEY key = nullptr;
  ASSERT_EQ(
      plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\rivlo\\http", 0, plat::KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  ASSERT_EQ(plat::RegSetValueEx(key, "homeurl", type, reinterpret_cast<const uint8_t*>(value.c_str()),
                                uint32_t(value.size() + 1)),
            ERROR_SUCCESS);
  plat::RegCloseKey(key);
}

}  // namespace wavelumen::test
