// The main window's platform window: the communication layer's frames (its dispatcher
// subclasses the window), platform events to the bridge's receivers, and the reader's own
// messages, all on the GUI thread inside Qt's loops.
#include <gtest/gtest.h>

#include <QDialog>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <thread>

#include "lanyard/CommConst.h"
#include "lanyard/Dispatcher.h"
#include "nuvel/reader/tests/startup_fixture.h"
#include "platform/thread.h"

namespace {

class FrameAgent : public CDispatchAgent {
 public:
  int handle_input(const char* bytes, uint32_t length, void*) override {
    CCommFrame frame(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes)), false);
    codes.push_back(frame.GetCmdCode());
    threads.push_back(plat::GetCurrentThreadId());
    if (onInput) onInput();
    return 0;
  }
  std::vector<uint16_t> codes;
  std::vector<plat::DWORD> threads;
  std::function<void()> onInput;
};

class EventReceiver : public TAbsPlamFormHandler {
 public:
  void OnPlatformEvent(int code, intptr_t data) override {
    events.push_back({code, data});
    threads.push_back(plat::GetCurrentThreadId());
  }
  std::vector<std::pair<int, intptr_t>> events;
  std::vector<plat::DWORD> threads;
};

using MessageWindowTest = StartupTest;

// The dispatcher delivers frames while a dialog runs on the GUI thread, and the reader's own
// messages still reach it through the dispatcher's procedure.
TEST_F(MessageWindowTest, FramesAndEventsRunOnTheGuiThreadInADialog) {
  auto form = StartedForm();
  EventReceiver receiver;
  CFrameDispatcher& dispatcher = CFrameDispatcher::Instance();
  FrameAgent agent;
  dispatcher.RegisterCode(1307, &agent);
  ASSERT_TRUE(dispatcher.RegisterWindow(form->MessageWindow()));
  ASSERT_TRUE(dispatcher.Start());
  const plat::DWORD gui = plat::GetCurrentThreadId();
  std::atomic<plat::LRESULT> noticeAnswer{-1};
  form->OnDownloadNotice = [](plat::WPARAM w, plat::LPARAM l) -> plat::LRESULT { return w + l; };
  QDialog dialog;
  agent.onInput = [&] {
    if (agent.codes.size() == 3) dialog.accept();
  };
  // Another thread, as the IM client's would: an event and a notice, sent while frames arrive.
  plat::HWND target = form->MessageWindow();
  plat::HANDLE sender = plat::CreateThread([&]() -> plat::DWORD {
    plat::SendMessage(target, WM_IM_EVENT, 2004, 42);  // the friend list changed
    noticeAnswer = plat::SendMessage(target, WM_DOWNLOAD_NOTICE, 5, (3 << 16) | 2);
    for (uint32_t serial = 1; serial <= 3; ++serial) {
      auto* frame = new CCommFrame(1307, serial);
      frame->AddU32Attribute(COMM_CONST::RET_STATUS, 0);
      dispatcher.Post(frame);
    }
    return 0;
  });
  QTimer::singleShot(20000, &dialog, &QDialog::reject);  // only against a hang
  EXPECT_EQ(ShowModal(&dialog), QDialog::Accepted);
  plat::WaitForSingleObject(sender, plat::INFINITE);
  plat::CloseHandle(sender);
  EXPECT_EQ(agent.codes, (std::vector<uint16_t>{1307, 1307, 1307}));
  for (plat::DWORD t : agent.threads) EXPECT_EQ(t, gui);
  ASSERT_EQ(receiver.events.size(), 1u);
  EXPECT_EQ(receiver.events[0], (std::pair<int, intptr_t>{2004, 42}));
  EXPECT_EQ(receiver.threads[0], gui);
  EXPECT_EQ(noticeAnswer, 5 + ((3 << 16) | 2));
  dispatcher.Stop();
  dispatcher.RegisterWindow(plat::HWND());
  dispatcher.Unregister(&agent);
}

// Handlers of later parts that are missing answer 0; a handler's failure is logged and stays
// inside the procedure; a frame reaching the window without a dispatcher is not taken.
TEST_F(MessageWindowTest, MissingOrFailingHandlersAnswerZero) {
  auto form = StartedForm();
  plat::HWND w = form->MessageWindow();
  for (plat::UINT msg : {WM_DOWNLOAD_NOTICE, WM_READER_9916, WM_OPEN_PART, WM_READER_9919, WM_COMM_FRAME})
    EXPECT_EQ(plat::SendMessage(w, msg, 1, 2), 0) << msg;
  form->OnIMThreadQuit = [](plat::WPARAM, plat::LPARAM) -> plat::LRESULT {
    throw std::runtime_error("boom");
  };
  form->OnOtherFormASyncOperReq = [](plat::WPARAM w, plat::LPARAM) -> plat::LRESULT { return w; };
  form->OnShareNotice = [](plat::WPARAM, plat::LPARAM l) -> plat::LRESULT { return l; };
  EXPECT_EQ(plat::SendMessage(w, WM_READER_9916, 0, 0), 0);
  EXPECT_EQ(plat::SendMessage(w, WM_OPEN_PART, 9, 0), 9);
  EXPECT_EQ(plat::SendMessage(w, WM_READER_9919, 0, 4), 4);
  EXPECT_NE(std::find(core_.calls.begin(), core_.calls.end(), "log main window message 9916 failed: boom"),
            core_.calls.end());
}

}  // namespace
