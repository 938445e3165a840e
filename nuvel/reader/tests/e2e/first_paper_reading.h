#pragma once
// The program Nuvel reading the demo papers, shared by its e2e test and the main job
// (testing/reader_demo): the program folder with the saved credentials, the operator emulator
// with the demo catalogue, nginx serving its pages, and the checks that the program logged in,
// saved the first paper's pages and shows its head page as pdftoppm draws it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/emulator_client.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"

namespace morvex::test {

// Where the servers listen. The reader dials port 16000 at its settings' ServerIP, so the
// emulator takes that port on `address`: 127.0.0.1 inside a network namespace, a loopback
// address of the caller's own outside one.
struct ReaderServers {
  std::string address = "127.0.0.1";
  uint16_t pagePort = 80;
  uint16_t control = 16091;
  // Where emulator.log and nuvel.log go; the sandbox's root when empty.
  std::filesystem::path logs;

  // The pages' host as an address names it: "address" or "address:port".
  std::string PageHost() const;
  std::string Log(const Sandbox& sandbox, const char* name) const;
};

// The program folder (the libraries it loads, the settings with the saved credentials of
// "alice" and the servers' address), the Flash key, and the emulator with the demo papers.
bool PrepareProgram(Sandbox& sandbox, Emulator& em, const ReaderServers& servers = {},
                    const std::vector<std::string>& emulatorArgs = {});

// The demo papers' pages under the sandbox's "www", served by nginx where the emulator's
// catalogue says they are.
bool ServeDemoPages(const Sandbox& sandbox, StaticNginx& nginx, const ReaderServers& servers = {});

void PrintLogs(const Sandbox& sandbox, const ReaderServers& servers = {});

// The program logged in and asked for the paper list.
bool LoggedInAndListed(Emulator& em, const Sandbox& sandbox, const ReaderServers& servers = {});

// Every page of the first paper saved and listed in indexs.dat.
bool FirstPaperSaved(const Sandbox& sandbox, const ReaderServers& servers = {});

// Screenshots of `display` into `shot` until one shows the first paper's head page as pdftoppm
// draws it; `best` says how near the last came.
bool ScreenShowsFirstPage(const std::string& display, const Sandbox& sandbox, const std::string& shot,
                          std::string* best);

}  // namespace morvex::test
