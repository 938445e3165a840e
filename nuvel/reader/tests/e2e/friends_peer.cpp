// One reader of the friends test: the friend list and its dialogs over the real core library,
// logged in as one user, driven by the lines a test appends to a commands file, telling what it
// sees in an events file.
//
// nuvel_friends_peer <program folder> <user> <password> <commands file> <events file>
// Commands: request NAME | accept | answer-ok | remove NAME | status TAG | shot FILE | quit
// Events: "ready", "done <command>", "nodes <text>|<text>..." whenever the tree changes,
//         "notice <text>" for each notice, "request <name>", "answer <name> <0|1>".
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/friend_list.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/msn_popup.h"
#include "platform/files.h"
#include "platform/window_object.h"

namespace {

constexpr plat::UINT kPlatformNotify = 11112;
constexpr int kRunLimitMs = 300000;

plat::LRESULT PeerProc(plat::HWND h, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  if (msg == kPlatformNotify) {
    if (TCoreProxy* core = CoreProxy())
      core->DispatchPlatformEvent(static_cast<int>(w), static_cast<intptr_t>(l));
    return 0;
  }
  return plat::DefWindowProc(h, msg, w, l);
}

template <class T>
T* Visible() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<T*>(w); d && d->isVisible()) return d;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  setenv("MORVEX_PROGRAM_DIR", argv[1], 1);   // NOLINT(concurrency-mt-unsafe): no threads yet
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe)
  std::string user = argv[2];
  std::ofstream events(argv[5], std::ios::app);
  auto note = [&](const std::string& line) { events << line << std::endl; };
  QApplication app(argc, argv);
  // Dialogs come and go; the program runs until told to quit.
  QApplication::setQuitOnLastWindowClosed(false);
  TMessageLoopAdapter adapter;
  TCoreProxy core;
  if (!core.LoadCoreLibrary("Keelson.dll")) return 3;
  SetCoreProxy(&core);
  plat::WNDCLASS wc;
  wc.lpfnWndProc = &PeerProc;
  wc.lpszClassName = "FriendsPeerMessages";
  plat::RegisterClass(&wc);
  plat::HWND window = plat::CreateWindowEx(0, "FriendsPeerMessages", nullptr, 0, 0, 0, 0, 0,
                                           plat::HWND_MESSAGE, nullptr, nullptr, nullptr);
  core.Initialize(window.value, 1);
  // The removal's question is answered yes.
  SetMessageBoxFunction([&](QWidget*, const QString& text, const QString&, int) {
    note("box " + text.toStdString());
    return IDYES;
  });
  TMSNPopUp popup;
  popup.ScreenProvider = [](TScreenRect* screen, TScreenRect* work) {
    *screen = {0, 0, 1280, 1024};
    *work = {0, 0, 1280, 984};
  };
  int code = 0;
  {
    std::unique_ptr<TFrmUserList> list;
    TChatEnvironment chatEnv;
    chatEnv.core = &core;
    chatEnv.MyName = [&] { return user; };
    chatEnv.LoggedIn = [] { return true; };
    chatEnv.SetLoggedIn = [](bool) {};
    chatEnv.SetMyStatus = [&](int s) { list->SetMyStatus(s, false); };
    chatEnv.UpdateFriend = [&](const QString& n, const QString& t, int s) {
      list->UpdateFriend(n, {}, t, 0, s);
    };
    chatEnv.LoadFriends = [&] { list->LoadFriends(); };
    chatEnv.ShowFriendRequest = [&](const QString& n, const QString& r) {
      note("request " + n.toStdString());
      list->ShowRequest(n, r);
    };
    chatEnv.ShowFriendAnswer = [&](const QString& n, const QString& r, bool a) {
      note("answer " + n.toStdString() + (a ? " 1" : " 0"));
      list->ShowAnswer(n, r, a);
    };
    TChatCtrl chats(chatEnv);
    TFriendEnvironment env;
    env.core = &core;
    env.MyName = [&] { return user; };
    env.Popup = [&] { return &popup; };
    env.Chats = [&] { return &chats; };
    list = std::make_unique<TFrmUserList>(std::move(env));
    if (core.Login(user, argv[3], 3) <= 0) return 4;
    list->SetMyName(QString::fromStdString(user));
    list->LoadFriends();
    note("ready");

    std::ifstream commands;
    std::string pending;
    std::string lastNodes;
    int noticesSeen = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      // What is shown now.
      QStringList nodes;
      for (int i = 0; i < list->tvUserList->topLevelItemCount(); ++i)
        nodes << list->tvUserList->topLevelItem(i)->text(0) + "/" +
                     QString::number(list->NodePicture(list->tvUserList->topLevelItem(i)));
      const std::string shown = nodes.join('|').toStdString();
      if (shown != lastNodes) {
        lastNodes = shown;
        note("nodes " + shown);
      }
      const auto notices = popup.Notices();
      for (int i = noticesSeen; i < static_cast<int>(notices.size()); ++i)
        note("notice " + notices[static_cast<size_t>(i)]->TextLabel()->text().toStdString());
      noticesSeen = std::max(noticesSeen, static_cast<int>(notices.size()));
      // The next command, once whole.
      if (!commands.is_open()) commands.open(argv[4]);
      if (!commands.is_open()) return;
      commands.clear();
      std::string line;
      if (!std::getline(commands, line)) return;
      if (commands.eof()) {
        // Not yet ended by a line break: read it again next time.
        commands.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
        return;
      }
      std::istringstream words(line);
      std::string cmd, a;
      words >> cmd >> a;
      const QString qa = QString::fromStdString(a);
      if (cmd == "request") {
        list->OpenFindUser();
        list->FindUserDialog()->edtUserName->setText(qa);
        list->FindUserDialog()->edtRemark->setText("hello from " + QString::fromStdString(user));
        list->FindUserDialog()->btnAdd->click();
      } else if (cmd == "accept") {
        if (auto* d = Visible<TFrmAddUserRep>()) d->btnOK->click();
      } else if (cmd == "answer-ok") {
        if (auto* d = Visible<TFrmAddUserRespone>()) d->btnOK->click();
      } else if (cmd == "remove") {
        list->tvUserList->setCurrentItem(list->FindNode(qa));
        list->PrepareFriendMenu();
        list->mniDeleteUserClick();
      } else if (cmd == "status") {
        list->StatusMenuClick(std::atoi(a.c_str()));
      } else if (cmd == "shot") {
        QWidget* w = list.get();
        w->show();
        QApplication::processEvents();
        w->grab().toImage().save(qa);
      } else if (cmd == "quit") {
        app.exit(0);
      }
      note("done " + cmd);
    });
    poll.start(50);
    QTimer::singleShot(kRunLimitMs, [&] {
      code = 5;
      app.exit(5);
    });
    app.exec();
    list.reset();
  }
  SetMessageBoxFunction(nullptr);
  core.Logout();
  core.Release();
  plat::DestroyWindow(window);
  return code;
}
