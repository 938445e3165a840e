// Beaconry and Keelson both export RegReaderInfo (Keelson's takes five ints and does nothing,
// Beaconry's registers the reader with 1402 once logged in). Loaded by name into one process in
// either order, each handle gives its own library's function, and only Beaconry's sends.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "keelson/Keelson.h"
#include "platform/module.h"
#include "testing/check_or.h"
#include "testing/emulator_client.h"
#include "testing/gui_thread.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"

namespace {

// Loads the two libraries through the platform loader and follows their same-named export to its
// file, then to the wire. BothLoaded sets up a sandbox and an emulator, resolves every function
// through its own library's handle, and logs in through Keelson. That login is the one Beaconry's
// report then relies on, so it has to come before the two RegReaderInfo calls. OnGui carries each
// library call to the GUI thread, and the emulator's frame count and reader list show what was
// sent.
constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";

using KeelsonRegReaderInfo = void (*)(int, int, int, int, int);
using BeaconryRegReaderInfo = int (*)(const char*, int, int, int, int);

// The file the code at `address` was loaded from.
std::string LibraryOf(void* address) {
  // dladdr returns 0 for an address outside every loaded object. The result is then the empty
  // string, which matches neither library name below.
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// The sizes are compared first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Posts fn and moves the virtual clock until it has run. done is set after fn returns, so once
// this gives true the caller can read the plain variables fn wrote.
template <class F>
bool OnGui(morvex::test::VirtualClockGuard& clock, morvex::test::GuiThread& gui, F fn) {
  std::atomic<bool> done{false};
  gui.Post([&] {
    fn();
    done = true;
  });
  return clock.AdvanceUntil([&] { return done.load(); }, 50, 130000);
}

// Returns 0 when every check holds, otherwise the number of the check that failed.
int BothLoaded(bool keelsonFirst) {
  morvex::test::VirtualClockGuard clock;
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(BEACONRY_LIBRARY, "libBeaconry.so");
  sandbox.WriteFile("bin/Morvex.ini", "[IPConfig]\r\nServerIP=127.0.0.1\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", (sandbox.Root() / "accounts.json").string()}, 16091,
                    (sandbox.Root() / "emulator.log").string()),
           2);
  plat::HMODULE keelson = nullptr, beaconry = nullptr;
  // Just one of the two Keelson lines runs, which places that load before or after Beaconry's.
  if (keelsonFirst) keelson = plat::LoadLibrary("Keelson.dll");
  beaconry = plat::LoadLibrary("Beaconry.dll");
  if (!keelsonFirst) keelson = plat::LoadLibrary("Keelson.dll");
  CHECK_OR(keelson != nullptr && beaconry != nullptr, 3);

  auto keelsonReg = reinterpret_cast<KeelsonRegReaderInfo>(plat::GetProcAddress(keelson, "RegReaderInfo"));
  auto beaconryReg = reinterpret_cast<BeaconryRegReaderInfo>(plat::GetProcAddress(beaconry, "RegReaderInfo"));
  CHECK_OR(keelsonReg != nullptr && beaconryReg != nullptr, 4);
  CHECK_OR(reinterpret_cast<void*>(keelsonReg) != reinterpret_cast<void*>(beaconryReg), 5);
  // Different addresses alone would also hold if the two were swapped, so the file behind each is
  // compared too.
  CHECK_OR(EndsWith(LibraryOf(reinterpret_cast<void*>(keelsonReg)), "/libKeelson.so"), 6);
  CHECK_OR(EndsWith(LibraryOf(reinterpret_cast<void*>(beaconryReg)), "/libBeaconry.so"), 7);

  // decltype does not evaluate its operand, so this takes the signature from the header without
  // referring to the function itself.
  auto initialize = reinterpret_cast<decltype(&::Initialize)>(plat::GetProcAddress(keelson, "Initialize"));
  auto login = reinterpret_cast<decltype(&::Login)>(plat::GetProcAddress(keelson, "Login"));
  auto freeSource = reinterpret_cast<decltype(&::FreeSource)>(plat::GetProcAddress(keelson, "FreeSource"));
  CHECK_OR(initialize != nullptr && login != nullptr && freeSource != nullptr, 8);

  morvex::test::GuiThread gui;
  int initialized = 0, loggedIn = 0, sent = -1;
  CHECK_OR(OnGui(clock, gui, [&] { initialized = initialize(gui.Window(), 1); }) && initialized == 1, 9);
  CHECK_OR(OnGui(clock, gui, [&] { loggedIn = login("alice", "apw", 0); }) && loggedIn == 16385, 10);
  // Keelson's first: were it Beaconry's in disguise, its 1402 would reach the server before the next.
  CHECK_OR(OnGui(clock, gui, [&] { keelsonReg(1, 2, 3, 4, 5); }), 11);
  CHECK_OR(OnGui(clock, gui, [&] { sent = beaconryReg("adapter", 11, 22, 33, 4); }) && sent == 1, 12);
  const auto frames = [&] { return em.CountFrames({"\"code\": 1402,"}); };
  CHECK_OR(clock.AdvanceUntil([&] { return frames() > 0; }, 50, 0), 13);
  // The wait above ends at the first 1402, and this makes sure there was no second one.
  CHECK_OR(frames() == 1, 14);
  const std::string readers = em.Command("tracker-readers");
  // 11, 22 and 33 come from Beaconry's call; Keelson was given 1 to 5.
  CHECK_OR(readers.find("\"values\": [11, 22, 33]") != std::string::npos, 15);

  int freed = 0;
  // The source is freed while both libraries are still loaded, as the function pointers must not
  // be used after FreeLibrary.
  CHECK_OR(OnGui(clock, gui, [&] { freed = freeSource(); }) && freed == 1, 16);
  plat::FreeLibrary(beaconry);
  plat::FreeLibrary(keelson);
  return 0;
}

TEST(BothLoaded, EachRegReaderInfoStaysItsLibrarysOwn) {
  for (bool keelsonFirst : {true, false})
    EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return BothLoaded(keelsonFirst); }), 0)
        << (keelsonFirst ? "Keelson loaded first" : "Beaconry loaded first");
}

}  // namespace
