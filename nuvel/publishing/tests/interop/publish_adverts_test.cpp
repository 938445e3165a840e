// Publishing through the advertising library against the operator emulator, logged in through
// the node client, in a network namespace of its own: the passport (refused, then granted) and
// the part URLs of a publish as the server records them. Uploads are scripted.
#include <gtest/gtest.h>

#include <string>

#include "handbill/Handbill.h"
#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "rosterly/tests/node_rig.h"
#include "testing/check_or.h"
#include "testing/netns.h"

namespace {

using publishing::TContentPublish;
using rosterly_test::LoginRecord;
using rosterly_test::NodeRig;

// Given to the emulator as the passport to grant, then expected both in FPassport and in the
// recorded batch.
constexpr int kPassport = 123456789;

// The advertising calls go to the library on the rig's GUI thread, as the reader makes them.
class AdvertsHost : public publishing::test::FakePublishHost {
 public:
  explicit AdvertsHost(NodeRig& rig) : rig_(rig) {}
  int GetUploadPassport(int32_t company, int32_t paper, const std::string& name, const std::string& password,
                        int32_t& passport) override {
    // The base version is bypassed, so the call is counted here.
    ++passportCalls;
    int out = 0;
    const auto r = rig_.OnGui(
        [&] { return GetUploadPassport_Sync(company, paper, name.c_str(), password.c_str(), &out); });
    // Assigned on refusal as well, so the later check that FPassport is still 41 shows that the
    // publish does not adopt a refused value.
    passport = out;
    return r ? *r : -100;
  }
  // The base is not called, so `parts` is not cleared between batches here. The leading :: picks
  // the library's function; the plain name would find this member and recurse.
  void BeginWritePartURL() override {
    rig_.OnGui([] {
      ::BeginWritePartURL();
      return 0;
    });
  }
  void AddPartURLToBuf(int32_t part, const std::string& url, const std::string& title) override {
    FakePublishHost::AddPartURLToBuf(part, url, title);
    rig_.OnGui([&] {
      ::AddPartURLToBuf(part, url.c_str(), title.c_str());
      return 0;
    });
  }
  int SubmitWriteURL(int32_t passport, int32_t paper, const std::string* description,
                     const std::string& paperUrl, const std::string& date) override {
    // A null description is passed on as null, which keeps "none sent" distinct from an empty
    // text.
    const auto r = rig_.OnGui([&] {
      return ::SubmitWriteURL(passport, paper, description ? description->c_str() : nullptr, paperUrl.c_str(),
                              "", date.c_str());
    });
    return r ? *r : -100;
  }

 private:
  NodeRig& rig_;
};

// Each check has a number of its own and 0 is returned only at the end, so a failing result points
// to its step: 13, for example, means a wrong passport or a number of uploads other than 12.
int PassportAndPartURLs() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  // Set before Start, which launches with them. The company, paper, name and password here must
  // equal the template's 5, 66, "alice" and "secret" for the passport to be granted; the login
  // below uses a different password, "apw".
  rig.emulatorArgs = {"--passport", "5,66,alice,secret," + std::to_string(kPassport)};
  CHECK_OR(rig.Start() && rig.WaitContacted(), 2);
  user_base_info info = LoginRecord("alice", "apw");
  const auto login = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  CHECK_OR(login && *login == CNodeClient::kLoggedInResult, 3);
  // The library is opened only after the node login has succeeded, and on the GUI thread like
  // every later call to it.
  CHECK_OR(rig.OnGui([] { return InitAdver(); }) == 1, 4);

  AdvertsHost host(rig);
  TContentPublish publish(host);
  publish.FTemplate.CompanyID = 5;
  publish.FTemplate.PaperID = 66;
  publish.FTemplate.E164Name = "alice";
  publish.FTemplate.Password = "wrong";
  publish.FTemplate.PdfAddr = "http://127.0.0.1/dav";
  publish.FTemplate.strPaperURL = "http://paper.example/";
  publish.FURLDir = "20240101";
  publish.FPublishDate = "2024-01-01";
  publish.FPaperDescription = "本期";
  // Names run from "01.pdf" to "12.pdf". Only the first page has a title, so the last one shows
  // how an empty title reaches the server.
  for (int i = 1; i <= 12; ++i) {
    auto item = std::make_unique<publishing::TPublishItem>();
    char name[16];
    std::snprintf(name, sizeof name, "%02d.pdf", i);
    item->FFileName = name;
    item->FTitle = i == 1 ? "头版" : "";
    publish.FItems.push_back(std::move(item));
  }
  publish.Renumber();

  // A refused passport: nothing queued, the passport held before kept.
  publish.FPassport = 41;
  CHECK_OR(publish.UploadAll() == TContentPublish::UploadStart::PassportRefused, 10);
  CHECK_OR(publish.FPassport == 41 && host.uploads.empty(), 11);
  publish.FTemplate.Password = "secret";
  CHECK_OR(publish.UploadAll() == TContentPublish::UploadStart::Started, 12);
  // The refused attempt queued nothing, so the 12 uploads all come from this one.
  CHECK_OR(publish.FPassport == kPassport && host.uploads.size() == 12, 13);

  // The fake host only records uploads and no transfer reports back, so the uploaded state is set
  // by hand.
  for (auto& item : publish.FItems) item->FState = publishing::kItemUploaded;
  CHECK_OR(publish.PublishToReaders(), 20);
  CHECK_OR(host.messages.back() == "内容发布成功", 21);
  // The fragments below are matched as plain substrings, so spacing and key order count. The part
  // URL is FURLDir, "/" and the name, as in "20240101/01.pdf". The fragment for page 1 stops
  // before its text, so the title "头版" is not compared; the one for page 12 includes the empty
  // text.
  const std::string batches = rig.em.Command("adv-batches");
  const char* expected[] = {
      R"("numbers": {"1005": 123456789, "1006": 66})",
      R"("1014": "http://paper.example/")",
      R"("1015": "2024-01-01")",
      R"({"part": 1, "url": "20240101/01.pdf")",
      R"({"part": 12, "url": "20240101/12.pdf", "text": "", "exact": true})",
  };
  int code = 22;
  for (const char* e : expected) {
    // The whole record is printed on a mismatch, since the returned number cannot show what the
    // server received.
    if (batches.find(e) == std::string::npos) std::fprintf(stderr, "batches: %s\n", batches.c_str());
    CHECK_OR(batches.find(e) != std::string::npos, code++);
  }
  // A second publish is refused without asking the server.
  const int frames = rig.em.CountFrames({"\"code\": 1211,"});
  CHECK_OR(!publish.PublishToReaders() && host.messages.back() == "该报刊已发布完成", 30);
  // The earlier count was taken after the first publish, so its frames are included on both sides
  // and any difference would come from the second attempt.
  CHECK_OR(rig.em.CountFrames({"\"code\": 1211,"}) == frames, 31);
  // The library is closed while the rig's GUI thread still exists; the rig is destroyed when this
  // function returns.
  CHECK_OR(rig.OnGui([] { return UnInitAdver(); }) == 1, 32);
  return 0;
}

}  // namespace

TEST(PublishAdverts, PassportAndPartURLsReachTheServer) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(PassportAndPartURLs), 0);
}
