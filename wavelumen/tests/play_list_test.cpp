// The play list's links and walks: what reaches the browser (a recording ShellExecute), the
// registry's base address, and the previous and next buttons over lists with failing entries.
#include "wavelumen/play_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "wavelumen/control_window.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/tests/browser_links.h"
#include "wavelumen/tests/fake_view.h"
#include "wavelumen/tests/host_windows.h"

namespace wavelumen {
namespace {

using namespace plat;
namespace fs = std::filesystem;
using test::SetHomeUrl;
using test::ShellRecorder;

TEST(PlayLinks, NamesArePercentEncodedGbkAndLocalItemsSearchTheirBaseName) {
  const std::string name = *Utf8ToGbk("大片 A&B #1.rmvb");
  InfoLinkItem vod;
  vod.kind = 1;
  vod.name = name;
  vod.size = 123456;
  vod.infoHash = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(*InfoLink("http://w.example", vod),
            "http://w.example/go?n=" + PercentEncode(name) +
                "&s=123456&h=0123456789abcdef0123456789abcdef01234567&t=3");
  // Every byte of the GBK text is escaped, nothing that splits a query stays.
  const std::string encoded = PercentEncode(name);
  EXPECT_EQ(encoded.find_first_of("&# "), std::string::npos);
  EXPECT_EQ(encoded.substr(0, 6), "%B4%F3");
  EXPECT_NE(encoded.find("A%26B%20%231.rmvb"), std::string::npos);

  struct Case {
    std::string path, query;
  };
  const Case local[] = {
      {"D:\\music\\a.b.mp3", "a.b"},
      {"/home/u/film clip.avi", "film%20clip"},
      {"D:\\music\\noext", ""},
      {".mp3", ""},
  };
  for (const Case& c : local) {
    InfoLinkItem item;
    item.kind = 5;
    item.path = c.path;
    EXPECT_EQ(*InfoLink("https://w.example", item), "https://w.example/search?q=" + c.query + "&t=0")
        << c.path;
  }
  InfoLinkItem none;
  none.kind = kKindNone;
  EXPECT_FALSE(InfoLink("http://w.example", none).has_value());
  // A link that would pass its bound is not built at all.
  vod.name = std::string(1900, 'x');
  EXPECT_FALSE(InfoLink("http://" + std::string(250, 'h'), vod).has_value());
  vod.name = std::string(100, 'x');
  EXPECT_TRUE(InfoLink("http://" + std::string(250, 'h'), vod).has_value());
}

TEST(PlayLinks, OnlyAWebBaseFromTheRegistryIsOpened) {
  morvex::test::Sandbox box;
  ShellRecorder shell;
  InfoLinkItem item;
  item.kind = 7;
  item.path = "D:\\music\\a.b.mp3";
  // No key: nothing opens.
  EXPECT_FALSE(OpenHomePage());
  EXPECT_FALSE(OpenInfoLink(item));
  EXPECT_TRUE(shell.opened.empty());

  SetHomeUrl("http://www.example.com");
  EXPECT_TRUE(OpenHomePage());
  EXPECT_TRUE(OpenInfoLink(item));
  EXPECT_EQ(shell.opened,
            (std::vector<std::string>{"open IEXPLORE.EXE http://www.example.com 1",
                                      "open IEXPLORE.EXE http://www.example.com/search?q=a.b&t=0 1"}));
  shell.opened.clear();

  struct Case {
    std::string value;
    uint32_t type;
  };
  // A base that is no web address, not a text or too long gives no home page and links from an
  // empty base.
  const Case unfit[] = {{"file:///etc/passwd", REG_SZ},
                        {"javascript:alert(1)", REG_SZ},
                        {"http://" + std::string(300, 'a'), REG_SZ},
                        {"http://x", REG_BINARY},
                        {"", REG_SZ}};
  for (const Case& c : unfit) {
    SetHomeUrl(c.value, c.type);
    EXPECT_FALSE(OpenHomePage()) << c.value;
    EXPECT_TRUE(OpenInfoLink(item)) << c.value;
  }
  EXPECT_EQ(shell.opened, std::vector<std::string>(5, "open IEXPLORE.EXE /search?q=a.b&t=0 1"));
  EXPECT_TRUE(IsWebAddress("HTTPS://x"));
}

TEST(PlayLinks, TheDialogFilterMatchesWithoutCase) {
  const std::string filter = OpenFileFilter();
  EXPECT_EQ(filter.rfind("所有文件 (*.*) (*.[mM][pP]3 *.[wW][mM][vV] ", 0), 0u) << filter;
  EXPECT_NE(filter.find(" *.3[gG][pP])"), std::string::npos) << filter;
}

// The control's walk over its play list with the fake Flash player: movies that open, files
// that are gone (they stay) and files without a player (they leave).
class PlayListWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVEX_HOST_PROGRAM", "/opt/showbox/Showbox", 1);  // NOLINT(concurrency-mt-unsafe)
    box.InstallProgramFile(FAKE_FLASH_LIB, "libFakeFlash.so");
    flash = LoadLibrary("FakeFlash.dll");
    ASSERT_NE(flash, nullptr) << GetModuleLoadError();
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(flash, "DllRegisterServer"))(), S_OK);
    ctrl = new CWavelumenCtrl(detached, nullptr, false);
    window = std::make_unique<CControlWindow>(*ctrl, view, windows.host, uint16_t(1));
    ctrl->AttachActions(window.get());
    window->Start();
    for (const char* name : {"a.swf", "b.swf", "c.swf"}) {
      fs::copy_file(mediaplayers::test::Media() / "clip.swf", box.Path(std::string("tmp/") + name));
      files.push_back(box.Path(std::string("tmp/") + name).string());
    }
  }
  void TearDown() override {
    ctrl->AttachActions(nullptr);
    window.reset();
    ctrl->Release();
    FreeLibrary(flash);
    CoFreeUnusedLibraries();
    unsetenv("MORVEX_HOST_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
  }
  std::string Playing() { return window->Players().LastFile(); }

  morvex::test::Sandbox box;
  DetachedActions detached;
  test::FakeView view;
  test::HostWindows windows;
  CWavelumenCtrl* ctrl = nullptr;
  std::unique_ptr<CControlWindow> window;
  HMODULE flash = nullptr;
  std::vector<std::string> files;
};

TEST_F(PlayListWalk, NextAndPreviousWrapAndAShorterListRestartsAtItsEnd) {
  auto& list = ctrl->state().playList;
  window->OpenLocalFiles(files);
  EXPECT_EQ(Playing(), files[0]);
  EXPECT_TRUE(window->Bar().Enabled(kCmdWindow1x));
  window->Command(kCmdPrevious);
  EXPECT_EQ(Playing(), files[2]);
  window->Command(kCmdNext);
  EXPECT_EQ(Playing(), files[0]);
  window->Command(kCmdNext);
  window->Command(kCmdNext);
  EXPECT_EQ(Playing(), files[2]);
  // The list shrinks under the index (a drop of one file, then a script's list): the index
  // starts over instead of reading past the end.
  list = {files[1]};
  window->Command(kCmdNext);
  EXPECT_EQ(Playing(), files[1]);
  list = {files[0], files[1]};
  window->Command(kCmdPrevious);
  EXPECT_EQ(Playing(), files[1]);
  // A cancelled dialog changes nothing.
  window->OpenLocalFiles({});
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(Playing(), files[1]);
}

TEST_F(PlayListWalk, EntriesThatFailEndTheWalkAfterOnePass) {
  auto& list = ctrl->state().playList;
  const std::string gone1 = box.Path("tmp/gone1.swf").string(), gone2 = box.Path("tmp/gone2.swf").string();
  fs::copy_file(mediaplayers::test::Media() / "clip.rm", box.Path("tmp/song.rm"));
  const std::string song = box.Path("tmp/song.rm").string();
  // The second has no player and leaves: next from the first goes to the third.
  window->OpenLocalFiles({files[0], song, files[2]});
  EXPECT_EQ(Playing(), files[0]);
  window->Command(kCmdNext);
  EXPECT_EQ(Playing(), files[2]);
  EXPECT_EQ(list, (std::vector<std::string>{files[0], files[2]}));
  // Files that stay and never open: one pass over them, then the walk ends.
  const std::string before = Playing();
  list = {gone1, gone2};
  window->Command(kCmdNext);
  window->Command(kCmdPrevious);
  EXPECT_EQ(list, (std::vector<std::string>{gone1, gone2}));
  EXPECT_EQ(Playing(), before);
  // A deleted entry between two good ones is passed over.
  fs::remove(files[1]);
  window->OpenLocalFiles({files[0], files[1], files[2]});
  EXPECT_EQ(Playing(), files[0]);
  window->Command(kCmdNext);
  EXPECT_EQ(Playing(), files[2]);
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(PlayListWalk, TheLinkButtonOpensTheCurrentItemsSearchPage) {
  ShellRecorder shell;
  SetHomeUrl("http://w.example");
  window->OpenLocalFiles({files[1]});
  window->Command(kCmdInfoLink);
  // Outside a browser the open-file button is the view's dialog, not the home page.
  window->Command(kCmdOpenFiles);
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"open IEXPLORE.EXE http://w.example/search?q=b&t=0 1"}));
}

}  // namespace
}  // namespace wavelumen
