// The other end of a chat: the reader's login and chat classes over the real core library,
// without the rest of the reader. Logs in with the credentials its settings file keeps, sends
// one message to a partner in its own font, and waits for the partner's answer.
//
// nuvel_chat_peer <program folder> <partner> <message> <events file>
// The events file gets "logged in <user>", "sent <0|1>" and "<partner>: <text> <points>pt".
#include <QApplication>
#include <QTextBlock>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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
  env.SetLoggedIn = [&](bool on) { loggedIn = on; };
  int code = 5;
  {
    TChatCtrl chats(env);
    TFrmChat* chat = chats.OpenChat(partner, true);
    QFont font(QString::fromUtf8("宋体"), 14);
    font.setBold(true);
    chat->SetChatFont(font, QColor(255, 0, 0));
    chat->redtSend->setPlainText(QString::fromUtf8(argv[3]));
    chat->btnSendClick();
    note(std::string("sent ") + (chat->redtSend->toPlainText().isEmpty() ? "1" : "0"));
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
        code = 0;
        app.exit(0);
        return;
      }
    });
    poll.start(100);
    QTimer::singleShot(kAnswerWaitMs, [&] { app.exit(6); });
    app.exec();
  }
  core.Logout();
  core.Release();
  plat::DestroyWindow(window);
  return code;
}
