#pragma once
// The reader's main window built in a sandbox: a program folder with the pieces a test asks
// for, a fake core library, and message boxes recorded instead of shown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <vector>

#include "nuvel/reader/flash_key.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/reader/tests/fake_core.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "platform/registry.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

struct RecordedBox {
  QString text, caption;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageBoxFunction([this](QWidget*, const QString& text, const QString& caption, int) {
      boxes_.push_back({text, caption});
      return IDOK;
    });
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    // No one to choose a paper: the first screen is passed by.
    SetNavigationWindowRunner([](TfrmNavigate&) {});
  }
  void TearDown() override {
    SetNavigationWindowRunner(nullptr);
    adapter_.reset();
    ForgetRequestedEnd();
    SetMessageBoxFunction(nullptr);
  }
  // Qt keeps the end that a run of the reader asked for, and every later modal loop would
  // return at once: the next run in this process starts afresh.
  static void ForgetRequestedEnd() {
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
  }
  void InstallSettings() { sandbox_.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nMaxPaneScale=1\r\n"); }
  void InstallRenderer(const char* module) { sandbox_.InstallProgramFile(module, "libdecoder.so"); }
  void InstallFlashKey() {
    plat::HKEY key;
    ASSERT_EQ(
        plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kFlashKey, 0, plat::KEY_ALL_ACCESS, &key, nullptr),
        ERROR_SUCCESS);
    plat::RegCloseKey(key);
  }
  // A form that started normally (settings, renderer, Flash key and a core: the fake one unless
  // `loader` binds another).
  std::unique_ptr<TForm1> StartedForm(const std::string& ini = "[CFGSYSTEM]\r\nMaxPaneScale=1\r\n",
                                      const char* renderer = FAKE_DECODER, TForm1::CoreLoader loader = {}) {
    InstallFlashKey();
    InstallRenderer(renderer);
    sandbox_.WriteFile("bin/Morvex.ini", ini);
    auto form = std::make_unique<TForm1>(loader ? std::move(loader) : FakeCoreLoader());
    form->FormCreate();
    return form;
  }
  TForm1::CoreLoader FakeCoreLoader() {
    return [](TCoreProxy& core) {
      core.BindFunctions(FakeCore::Functions());
      return true;
    };
  }

  morvex::test::Sandbox sandbox_;
  FakeCore core_;
  std::vector<RecordedBox> boxes_;
  std::unique_ptr<TMessageLoopAdapter> adapter_;
};
