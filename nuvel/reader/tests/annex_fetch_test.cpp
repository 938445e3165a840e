// Remote annex files through the HTTP download library from nginx: cached once, bounded in
// size, the folder trimmed oldest first, and the views showing them on arrival.
#include "nuvel/reader/annex_fetch.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWidget>
#include <filesystem>

#include "nuvel/reader/annex_view.h"
#include "nuvel/reader/flash_control.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "testing/static_nginx.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;
using morvex::test::TempFolder;

namespace {

class AnnexFetch : public testing::Test {
 protected:
  void SetUp() override {
    QImage quad(2, 2, QImage::Format_RGB32);
    quad.fill(qRgb(0, 0, 255));
    fs::create_directories(site.Path("www/ads"));
    ASSERT_TRUE(quad.save(QString::fromStdString(site.Path("www/ads/blue.png").string()), "PNG"));
    site.WriteFile("www/ads/big.bin", std::string((16u << 20) + 1, 'x'));
    site.WriteFile("www/ads/limit.bin", std::string(16u << 20, 'y'));
    site.WriteFile("www/ads/junk.png", "not a picture");
    // 200 x 100 px, background 0x123456 before the first frame.
    site.WriteFile("www/ads/movie.swf",
                   std::string("\x46\x57\x53\x0A\x1C\x00\x00\x00\x78\x00\x01\xF4\x00\x00\x03\xE8\x00\x00\x18"
                               "\x07\x00\x43\x02\x12\x34\x56\x40\x00",
                               28));
    ASSERT_TRUE(nginx.Start(site.Path("www"))) << nginx.Error();
  }

  // Waits for the arrival of one fetch; the path it got.
  std::string FetchNow(TAnnexFetcher& fetcher, const std::string& url) {
    bool done = false;
    std::string got;
    QObject receiver;
    fetcher.Fetch(url, &receiver, [&](const std::string& path) {
      got = path;
      done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000)) << url;
    return got;
  }

  TempFolder site{"annexsite"};
  TempFolder cache{"annexcache"};
  morvex::test::StaticNginx nginx;
};

TEST_F(AnnexFetch, FetchedOnceAndKeptWithinTheLimits) {
  // The folder as the reader names it: a GBK text, under a folder with Chinese letters.
  TAnnexFetcher fetcher(GbkPath(cache.Path("annexcache")));
  const std::string url = nginx.Url("/ads/blue.png");
  const std::string path = FetchNow(fetcher, url);
  ASSERT_FALSE(path.empty());
  const fs::path native = plat::OsPath(path);
  EXPECT_EQ(native.parent_path(), cache.Path("annexcache"));
  EXPECT_EQ(native.extension(), ".png");
  EXPECT_EQ(morvex::test::ReadWholeFile(native), site.ReadFile("www/ads/blue.png"));
  // The GBK bytes taken as a native name would make a second, garbled, folder tree.
  EXPECT_FALSE(fs::exists(GbkPath(cache.Root()))) << "a folder named by the GBK bytes";
  EXPECT_EQ(FetchNow(fetcher, url), path);
  EXPECT_EQ(fetcher.Transfers(), 1) << "a cached file is not fetched again";

  struct Case {
    const char* path;
    bool kept;
  };
  const Case cases[] = {{"/ads/limit.bin", true}, {"/ads/big.bin", false}, {"/ads/missing.png", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = FetchNow(fetcher, nginx.Url(c.path));
    EXPECT_EQ(!got.empty(), c.kept);
    EXPECT_EQ(fs::exists(plat::OsPath(fetcher.CachePath(nginx.Url(c.path)))), c.kept);
  }
  const int transfers = fetcher.Transfers();
  EXPECT_TRUE(FetchNow(fetcher, nginx.Url("/ads/missing.png")).empty());
  EXPECT_EQ(fetcher.Transfers(), transfers) << "a failed file is not asked for again";
  EXPECT_TRUE(FetchNow(fetcher, "file:///etc/passwd").empty());
  EXPECT_EQ(fetcher.Transfers(), transfers);
  for (const auto& e : fs::directory_iterator(cache.Path("annexcache")))
    EXPECT_NE(e.path().extension(), ".part") << "no transfer left behind";
}

TEST_F(AnnexFetch, TheFolderStaysUnder64MiBOldestOut) {
  const fs::path folder = cache.Path("annexcache");
  fs::create_directories(folder);
  // Four older files of 15 MiB: 60 MiB, and a fifth of 16 MiB comes.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    const fs::path f = folder / ("old" + std::to_string(i) + ".bin");
    morvex::test::WriteWholeFile(f, std::string(15u << 20, 'o'));
    fs::last_write_time(f, now - std::chrono::hours(10 - i));
  }
  TAnnexFetcher fetcher(GbkPath(folder));
  const std::string got = FetchNow(fetcher, nginx.Url("/ads/limit.bin"));
  ASSERT_FALSE(got.empty());
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) total += e.file_size();
  EXPECT_LT(total, TAnnexFetcher::kFolderLimit);
  EXPECT_FALSE(fs::exists(folder / "old0.bin")) << "the oldest goes first";
  EXPECT_TRUE(fs::exists(folder / "old1.bin"));
  EXPECT_TRUE(fs::exists(plat::OsPath(got)));
}

TEST_F(AnnexFetch, RemoteFilesAreShownOnArrivalAndMissingOnesLeaveThePageBare) {
  TAnnexFetcher fetcher(GbkPath(cache.Path("annexcache")));
  QWidget panel;
  panel.resize(300, 200);
  TAnnexViewPlace place;
  place.overlay = new TImgOverlay(&panel);
  place.overlay->hide();
  place.flash = new TShockwaveFlashEx(&panel);
  place.flash->hide();
  place.fetcher = &fetcher;
  panel.show();

  TAdverisment annex;
  annex.kind = 1;
  annex.FIsRemote = 1;
  annex.text = nginx.Url("/ads/blue.png");
  annex.currentRect = {10, 10, 110, 60};
  annex.CreateView(&TQtAnnexView::Make, &place);
  annex.View()->LoadContent();
  annex.View()->PlaceView();
  ASSERT_TRUE(QTest::qWaitFor([&] { return place.overlay->isVisible(); }, 30000));
  EXPECT_EQ(place.overlay->geometry(), QRect(10, 10, 100, 50));
  EXPECT_EQ(panel.grab().toImage().pixel(50, 30) & 0xFFFFFF, 0x0000FFu);

  // A file that is no picture, and one that is not there: hidden.
  for (const char* path : {"/ads/junk.png", "/ads/gone.png"}) {
    SCOPED_TRACE(path);
    annex.text = nginx.Url(path);
    annex.View()->LoadContent();
    EXPECT_FALSE(place.overlay->isVisible());
    FetchNow(fetcher, annex.text);  // answered after the view, by the same transfer
    EXPECT_FALSE(place.overlay->isVisible());
  }

  // A remote movie: the stand-in at once, the poster on arrival; one not there draws nothing.
  const QImage bare = panel.grab().toImage();
  TAdverisment movie;
  movie.kind = 0;
  movie.text = nginx.Url("/ads/movie.swf");
  movie.currentRect = {20, 20, 220, 120};
  movie.CreateView(&TQtAnnexView::Make, &place);
  movie.View()->LoadContent();
  movie.View()->PlaceView();
  EXPECT_TRUE(place.flash->isVisible());
  EXPECT_FALSE(place.flash->HasPoster());
  FetchNow(fetcher, movie.text);
  // The view's own answer from the same transfer may come just after this one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return place.flash->HasPoster(); }, 30000));
  EXPECT_EQ(place.flash->Poster().background, 0x123456u);
  // Not on the server, and there but no movie (the server's HTML error page would be the same).
  for (const char* path : {"/ads/gone.swf", "/ads/junk.png"}) {
    SCOPED_TRACE(path);
    movie.text = nginx.Url(path);
    movie.View()->LoadContent();
    FetchNow(fetcher, movie.text);  // the view's waiter is answered first, by the same transfer
    EXPECT_FALSE(place.flash->isVisible());
    movie.View()->PlaceView();  // the page scrolled
    EXPECT_FALSE(place.flash->isVisible());
    // Nothing over the page where it would be: no frame, no white box, no file name.
    const QImage shot = panel.grab().toImage();
    shot.save("nuvel_annex_movie_missing.png");
    EXPECT_EQ(shot, bare);
  }
  // The page visited again: the failed address is not fetched again, and the page stays bare.
  const int transfers = fetcher.Transfers();
  movie.text = nginx.Url("/ads/gone.swf");
  movie.View()->LoadContent();
  movie.View()->PlaceView();
  EXPECT_FALSE(place.flash->isVisible());
  EXPECT_EQ(fetcher.Transfers(), transfers);
  movie.DestroyView();

  // A view gone before its file arrives is left alone.
  annex.text = nginx.Url("/ads/limit.bin");
  annex.View()->LoadContent();
  annex.DestroyView();
  FetchNow(fetcher, annex.text);
  EXPECT_FALSE(place.overlay->isVisible());
}

}  // namespace
