// A publish of 12 pages and 2 annex files uploaded by the uploader library to nginx with
// WebDAV, in a network namespace of its own; the advertising side is scripted.
#include <gtest/gtest.h>

#include <algorithm>

#include "hoistway/Hoistway.h"
#include "hoistway/tests/upload_fixture.h"
#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

using namespace hoistway_test;
using publishing::TContentPublish;

namespace {

// Uploads go to the real uploader (started by the test's Uploader); the rest is the recording
// stand-in.
class UploaderHost : public publishing::test::FakePublishHost {
 public:
  int AddUploadTask(const std::string& local, const std::string& url, const std::string& user,
                    const std::string& password) override {
    FakePublishHost::AddUploadTask(local, url, user, password);
    // The publish hands over GBK texts, as the library takes them.
    return ::AddUploadTask(local.c_str(), url.c_str(), user.c_str(), password.c_str());
  }
};

// What the upload state window does with the uploader's notices: each task's last state goes
// to its page or annex.
bool SettleUploads(Env& e, Uploader& uploader, TContentPublish& publish, UploaderHost& host) {
  std::vector<int> ids;
  for (auto& item : publish.FItems)
    if (item->FTaskID != 0) ids.push_back(static_cast<int>(item->FTaskID));
  for (auto& a : host.annexes)
    if (a.uploadTaskID != 0) ids.push_back(a.uploadTaskID);
  for (int id : ids) {
    if (!uploader.RunUntilEnded(static_cast<uint32_t>(id))) return false;
    const int state = e.window.LastState(static_cast<uint32_t>(id));
    uint8_t old = 0;
    publish.SetItemStateByTask(id, static_cast<uint8_t>(state), old);
    for (auto& a : host.annexes)
      if (a.uploadTaskID == id) a.uploadState = static_cast<uint8_t>(state);
  }
  return true;
}

int TwelvePagesAndTwoAnnexes() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  std::vector<std::filesystem::path> pages;
  for (int i = 1; i <= 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.pdf", i);
    pages.push_back(MakeFile(e.sandbox.Path(std::string("pages/") + name), 20000 + i * 1000));
  }
  const auto jpg = MakeFile(e.sandbox.Path("annexes/cover.jpg"), 3000);
  const auto swf = MakeFile(e.sandbox.Path("annexes/movie.swf"), 7000);

  publishing::TContentTemplate t;
  t.LocalDir = e.sandbox.Path("pages").string();
  t.PdfAddr = "http://127.0.0.1/dav/up/";
  t.strAdverURLHead = "http://127.0.0.1/dav/adverts";
  t.strMainType = "1";
  t.PaperID = 6;
  std::string error;
  CHECK_OR(t.SaveToFile(e.sandbox.Path("paper.ept").string(), error), 3);

  UploaderHost host;
  host.annexes = {{jpg.string(), 0, "", 0, 0, nullptr}, {swf.string(), 0, "", 0, 0, nullptr}};
  TContentPublish publish(host);
  CHECK_OR(publish.NewFromTemplate(e.sandbox.Path("paper.ept").string(), "20240101", error) ==
               publishing::TContentTemplate::LoadResult::Ok,
           4);
  CHECK_OR(publish.FItems.size() == 12, 5);
  CHECK_OR(publish.UploadAll() == TContentPublish::UploadStart::Started, 6);
  CHECK_OR(SettleUploads(e, uploader, publish, host), 7);
  CHECK_OR(publish.AllUploaded(), 8);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto stored = nginx.Root() / "dav/up/20240101" / pages[i].filename();
    CHECK_OR(std::filesystem::exists(stored) && Sha256OfFile(stored) == Sha256OfFile(pages[i]),
             10 + static_cast<int>(i));
  }
  CHECK_OR(Sha256OfFile(nginx.Root() / "dav/adverts/cover.jpg") == Sha256OfFile(jpg), 30);
  CHECK_OR(Sha256OfFile(nginx.Root() / "dav/adverts/movie.swf") == Sha256OfFile(swf), 31);
  CHECK_OR(host.annexes[0].remoteURL == "http://127.0.0.1/dav/adverts/cover.jpg", 32);
  CHECK_OR(morvex::test::PollUntil([&] { return nginx.Requests().size() == 14; }), 33);

  // Everything is there: a second press sends nothing.
  CHECK_OR(publish.UploadAll() == TContentPublish::UploadStart::Started, 34);
  CHECK_OR(host.uploads.size() == 14, 35);
  uploader.Pass(2000);
  CHECK_OR(nginx.Requests().size() == 14, 36);

  // Saved, loaded again and published: the passport is fetched anew, every page announced.
  CHECK_OR(publish.SaveToFile(e.sandbox.Path("issue.epb").string(), error), 40);
  TContentPublish reloaded(host);
  CHECK_OR(reloaded.LoadFromFile(e.sandbox.Path("issue.epb").string(), error), 41);
  CHECK_OR(reloaded.PublishToReaders(), 42);
  CHECK_OR(host.parts.size() == 12 && host.parts[11].url == "20240101/12.pdf", 43);
  CHECK_OR(host.submittedPassport == 777 && host.messages.back() == "内容发布成功", 44);
  return 0;
}

// nginx refuses the folder: every page fails; upload all goes again after the fault is gone.
int RefusedThenRetried() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  MakeFile(e.sandbox.Path("pages/01.pdf"), 5000);
  MakeFile(e.sandbox.Path("pages/02.pdf"), 6000);
  UploaderHost host;
  TContentPublish publish(host);
  publish.FTemplate.LocalDir = e.sandbox.Path("pages").string();
  publish.FTemplate.PdfAddr = "http://127.0.0.1/denied";
  publish.FURLDir = "20240101";
  for (const char* name : {"01.pdf", "02.pdf"}) {
    auto item = std::make_unique<publishing::TPublishItem>();
    item->FFileName = name;
    publish.FItems.push_back(std::move(item));
  }
  publish.Renumber();
  CHECK_OR(publish.UploadAll() == TContentPublish::UploadStart::Started, 3);
  CHECK_OR(SettleUploads(e, uploader, publish, host), 4);
  CHECK_OR(std::all_of(publish.FItems.begin(), publish.FItems.end(),
                       [](const auto& i) { return i->FState == publishing::kItemUploadFailed; }),
           5);
  CHECK_OR(!publish.AllUploaded(), 6);

  publish.FTemplate.PdfAddr = "http://127.0.0.1/dav";
  for (auto& item : publish.FItems) item->FRemotePath.clear();
  CHECK_OR(publish.UploadAll() == TContentPublish::UploadStart::Started, 7);
  CHECK_OR(SettleUploads(e, uploader, publish, host), 8);
  CHECK_OR(publish.AllUploaded(), 9);
  CHECK_OR(std::filesystem::exists(nginx.Root() / "dav/20240101/02.pdf"), 10);
  return 0;
}

}  // namespace

TEST(PublishUploadNginx, TwelvePagesAndTwoAnnexesThenPublished) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(TwelvePagesAndTwoAnnexes), 0);
}

TEST(PublishUploadNginx, FailedPagesGoAgainWithUploadAll) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(RefusedThenRetried), 0);
}
