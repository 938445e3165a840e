// The other end of a chat: the reader's login and chat classes over the real core library,
// without the rest of the reader. Logs in with the credentials its settings file keeps, sends
// one message to a partner in its own font, notes the partner's answer and the login state's
// changes, and runs until it is ended (or four minutes passed).
//
// nuvel_chat_peer <program folder> <partner> <message> <events file>
// The events file gets "logged in <user>", "sent <0|1>" (none for an empty message), the login
// state's changes as "status <0|1>" and "session <0|1>", and "<partner>: <text> <points>pt".
#include <QApplication>
#include <QTextBlock>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/login_sequence.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/files.h"
#include "platform/window_object.h"

namespace {

constexpr plat::UINT kPlatformNotify = 11112;
constexpr int kAnswerWaitMs = 240000;

plat::LRESULT PeerProc(plat::HWND h, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  if (msg == kPlatformNotify) {
    if (TCoreProxy* core = CoreProxy())
      core->DispatchPlatformEvent(static_cast<int>(w), static_cast<intptr_t>(l));
    return 0;
  }
  return plat::DefWindowProc(h, msg, w, l);
}

class PeerHost : public TLoginHost {
 public:
  QWidget* MainWindow() override { return nullptr; }
  TCustomhTrayIcon* Tray() override { return nullptr; }
  bool English() const override { return false; }
  int Edition() const override { return 0; }
  void ShowPrompt(const std::string& text) override { std::fprintf(stderr, "prompt %s\n", text.c_str()); }
  void AccountLoggedOut() override {}
  void LoggedIn(const std::string&) override {}
  // Nobody answers a dialog here.
  int RunLoginDialog(TfrmLogin&) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  setenv("MORVEX_PROGRAM_DIR", argv[1], 1);   // NOLINT(concurrency-mt-unsafe): no threads yet
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe)
  const QString partner = QString::fromUtf8(argv[2]);
  std::ofstream events(argv[4], std::ios::app);
  auto note = [&](const std::string& line) { events << line << std::endl; };
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  TCoreProxy core;
  if (!core.LoadCoreLibrary("Keelson.dll")) return 3;
  SetCoreProxy(&core);
  plat::WNDCLASS wc;
  wc.lpfnWndProc = &PeerProc;
  wc.lpszClassName = "ChatPeerMessages";
  plat::RegisterClass(&wc);
  plat::HWND window = plat::CreateWindowEx(0, "ChatPeerMessages", nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE,
                                           nullptr, nullptr, nullptr);
  core.Initialize(window.value, 1);
  PeerHost host;
  TLoginSequence login(core, host, plat::GetProgramDir() + "Morvex.ini");
  if (!login.LoginToServer(false)) return 4;
  note("logged in " + login.LastUserName());
  bool loggedIn = true;
  TChatEnvironment env;
  env.core = &core;
  env.MyName = [&] { return login.LastUserName(); };
  env.LoggedIn = [&] { return loggedIn; };
  env.SetLoggedIn = [&](bool on) {
    loggedIn = on;
    note(std::string("session ") + (on ? "1" : "0"));
  };
  env.SetMyStatus = [&](int status) { note("status " + std::to_string(status)); };
  int code = 5;
  {
    TChatCtrl chats(env);
    // Sent once the partner is in the friend list, which brings the partner's address: a
    // message to a stranger without one has nowhere to go.
    QTimer sendWhenFriend;
    QObject::connect(&sendWhenFriend, &QTimer::timeout, [&] {
      uint8_t state = 0;
      std::string text;
      if (core.QueryFriendInfoOfName(partner.toStdString(), &state, &text) != 1) return;
      sendWhenFriend.stop();
      TFrmChat* chat = chats.OpenChat(partner, true);
      QFont font(QString::fromUtf8("宋体"), 14);
      font.setBold(true);
      chat->SetChatFont(font, QColor(255, 0, 0));
      chat->redtSend->setPlainText(QString::fromUtf8(argv[3]));
      chat->btnSendClick();
      note(std::string("sent ") + (chat->redtSend->toPlainText().isEmpty() ? "1" : "0"));
    });
    if (*argv[3]) sendWhenFriend.start(100);
    // The partner's answer: a header line of the partner's, then the text in the partner's font.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      TFrmChat* f = nullptr;
      if (!chats.FindChat(partner, nullptr, &f) || !f) return;
      for (QTextBlock b = f->redtAll->document()->begin(); b.isValid(); b = b.next()) {
        if (!b.text().startsWith(partner + ' ') || !b.next().isValid()) continue;
        const QTextBlock text = b.next();
        const int points = text.begin().fragment().charFormat().font().pointSize();
        note(partner.toStdString() + ": " + text.text().toStdString() + " " + std::to_string(points) + "pt");
        // Stays logged in for what the test does next; it ends the program.
        code = 0;
        poll.stop();
        return;
      }
    });
    poll.start(100);
    QTimer::singleShot(kAnswerWaitMs, [&] { app.exit(code == 0 ? 0 : 6); });
    app.exec();
  }
  core.Logout();
  core.Release();
  plat::DestroyWindow(window);
  return code;
}
