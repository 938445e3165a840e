/*
 * Replaces the core library's account, cipher and message functions with lambdas that note each
 * call and answer from fields the test sets. The lambdas capture nothing, so they find their
 * object through Me(), which casts the current fake; that one must be a FakeAccountCore and still
 * alive whenever a bound function runs. The second type serves as both the notification area and
 * the tray icon's host, and keeps balloons only.
 */
#pragma once
// What the login and chat tests share: a core library whose account and message calls the test
// scripts, a tray icon that records, and message boxes recorded instead of shown.
#include <QString>
#include <deque>
#include <string>
#include <vector>

#include "nuvel/reader/tests/fake_core.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/tray_icon.h"

struct FakeAccountCore : FakeCore {
  std::deque<int> loginResults;  // one per Login call; empty: 16385
  // Runs after the call is noted and before a result is taken, so it can still set the result of
  // this very Login or call back into the code under test.
  std::function<void()> duringLogin;
  int sendResult = 1;
  struct Sent {
    std::string peer, text, extra;
  };
  std::vector<Sent> sent;
  int friendResult = 1;  // QueryFriendBasicInfoByName

  static FakeAccountCore* Me() { return static_cast<FakeAccountCore*>(Current()); }

  // The cipher: each byte as two upper-case hex digits.
  static std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    // The high half goes first: 'a' is 0x61 and becomes "61". Reading the bytes as unsigned keeps
    // those from 0x80 up from giving a negative index.
    for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
    return out;
  }

  static TCoreFunctions Functions() {
    TCoreFunctions f = FakeCore::Functions();
    f.Login = [](const char* user, const char* password, int kind) {
      FakeAccountCore* me = Me();
      me->calls.push_back(std::string("Login ") + user + " " + password + " " + std::to_string(kind));
      if (me->duringLogin) me->duringLogin();
      if (me->loginResults.empty()) return 16385;
      const int r = me->loginResults.front();
      me->loginResults.pop_front();
      return r;
    };
    f.Logout = [] {
      Me()->calls.push_back("Logout");
      return 1;
    };
    f.CancelAllSyncPendingRequest = [] {
      Me()->calls.push_back("CancelAllSyncPendingRequest");
      return 1;
    };
    f.Encrypt = [](const char* data, int len, char* out, int* outLen) {
      const std::string h = Hex(std::string(data, len));
      // outLen holds the room in the buffer on entry and the length written on return. No ending
      // zero is added.
      if (static_cast<int>(h.size()) > *outLen) return -1;
      h.copy(out, h.size());
      *outLen = static_cast<int>(h.size());
      return *outLen;
    };
    f.Decrypt = [](const char* hex, int len, unsigned char* out, int* outLen) {
      // Two digits make one byte, so an odd length fails, as do lower-case digits, which Hex never
      // writes. A failure leaves outLen unchanged.
      if (len % 2 || len / 2 > *outLen) return -1;
      for (int i = 0; i < len; i += 2) {
        const std::string pair(hex + i, 2);
        if (pair.find_first_not_of("0123456789ABCDEF") != std::string::npos) return -1;
        out[i / 2] = static_cast<unsigned char>(std::stoi(pair, nullptr, 16));
      }
      *outLen = len / 2;
      return *outLen;
    };
    f.SendIMText = [](char* to, const char* text, const char* extra, unsigned long, unsigned short) {
      Me()->sent.push_back({to, text, extra});
      return Me()->sendResult;
    };
    f.QueryFriendBasicInfoByName = [](const char* name, int, int, unsigned char* state, char* stateText) {
      Me()->calls.push_back(std::string("QueryFriend ") + name);
      *state = 1;
      std::strcpy(stateText, "online");
      return Me()->friendResult;
    };
    return f;
  }
};

// A notification area that takes every icon, and a host that does nothing.
struct RecordingShell : ShellNotify, TrayHost {
  std::vector<TNotifyIconData> balloons;
  bool Notify(uint32_t, const TNotifyIconData& data) override {
    if (data.flags & NIF_INFO) balloons.push_back(data);
    return true;
  }
  void HideMainForm() override {}
  void RestoreMainForm() override {}
  bool HasPopupMenu() override { return false; }
  void PopupMenu(int, int) override {}
  void SetAnimationTimer(bool, uint32_t) override {}
};
