#pragma once
// Kindler's start: one copy per user, the engine and the tray module bound by name and connected
// with each other, a hidden loader window that the tray tells when to end, and the forwarding of
// a command line to the copy that runs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kindler/command_line.h"
#include "kindler/shell_registration.h"
#include "platform/message.h"
#include "platform/module.h"

namespace kindler {

inline constexpr const char* kLoaderInstanceEvent = "CB7D8DA6-B211-4dae-B1D9-34F8D21BE21D";
inline constexpr const char* kLoaderWindow = "rvmorvexloader";
inline constexpr const char* kTrayWindow = "rvmorvex";
inline constexpr int kExitNoRuntime = 0x7000;
inline constexpr int kExitNoDisplay = 1;
// How long the display may take to accept the toolkit.
inline constexpr uint32_t kDisplayAnswerMs = 20000;
// A second copy waits this long for the first copy's tray window to appear.
inline constexpr uint32_t kTrayWindowWaitMs = 60000;
inline constexpr uint32_t kAdminTimeoutMs = 5000;

extern "C" {
typedef void (*ResponseFn)(const void* record);
typedef int (*TrayPutResponseFn)(const void* record);
typedef int (*SendCommandFn)(const void* record, void* reply);
typedef int (*PostCommandFn)(const void* record);
typedef int (*PlainFn)(void);
typedef int (*EngineInitFn)(void);
typedef int (*EngineConfigFn)(const void* block);
typedef intptr_t (*PutKestroFn)(ResponseFn);
typedef int (*TrayInitFn)(intptr_t value);
typedef int (*TrayConfigFn)(const char* text);
typedef int (*PutHawserFn)(SendCommandFn, PostCommandFn);
}

struct ModuleTable {
  plat::HMODULE engine = nullptr, tray = nullptr;
  EngineInitFn engineInit = nullptr;
  SendCommandFn sendCommand2 = nullptr;
  EngineConfigFn engineConfig = nullptr;
  PlainFn engineRun = nullptr, engineSendcommand = nullptr, engineTerminal = nullptr;
  PostCommandFn postCommand = nullptr;
  TrayInitFn trayInit = nullptr;
  TrayConfigFn trayConfig = nullptr;
  PlainFn trayRun = nullptr, traySendcommand = nullptr, trayTerminal = nullptr;
};

int BindEngineModules(ModuleTable& modules);
int StartEngineModules(ModuleTable& modules);
int StopEngineModules(ModuleTable& modules);
int UnloadEngineModules(ModuleTable& modules);

int AddFirewallException();
int IsFirewallBlocking();

// The tray window's answer, or 1 when no tray window appeared.
plat::LRESULT SendTrayRequest(uint32_t code, std::string_view payload);
int GetAdminPort();
// 1 when the request went out (the tray answered 0, or the GET returned 0).
int ForwardCommandLine(const std::vector<std::string>& argv);

// Waits until the system has been up for 30 s; `uptimeMs` is the boot clock.
void WaitForSystemUptime(const std::function<uint64_t()>& uptimeMs);
uint64_t BootUptimeMs();

// The program: entry to exit code.
int KindlerMain(const std::vector<std::string>& argv);

}  // namespace kindler
