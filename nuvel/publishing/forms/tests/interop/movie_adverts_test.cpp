// The type picker and the video publish editor's publishing against the operator emulator,
// through the reader's core proxy and the advertising library logged in by the node client:
// the type catalogue as the server lists it (children first, duplicates, none, no answer in
// time on the virtual clock) and the batch of video links as the server records it. Each case
// runs offscreen in a network namespace of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <filesystem>

#include "handbill/Handbill.h"
#include "nuvel/publishing/forms/movie_pub.h"
#include "nuvel/publishing/forms/movie_type.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/tests/adverts_on_rig.h"
#include "nuvel/reader/video_publish_host.h"
#include "testing/check_or.h"
#include "testing/netns.h"

namespace {

using rosterly_test::NodeRig;

constexpr int kPassport = 123456789;

class NoUploads : public publishing::TUploaderLibrary {
 public:
  int InitUploader(plat::HWND) override { return 1; }
  int UnInitUploader() override { return 1; }
  int AddUploadTask(const char*, const char*, const char*, const char*) override { return 0; }
  int CancelTask(int) override { return 0; }
  int DeleteTask(int) override { return 0; }
};

// The client logged in as alice with the advertising library started; the emulator grants
// the passport to provider 42 for any paper (-1) as 发布者 with "pw".
struct AdvertsRig {
  morvex::test::VirtualClockGuard clock;
  int argc = 1;
  char name[8] = "adverts";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
  NodeRig rig{clock};
  TCoreProxy proxy;
  TCoreProxyVideoHost video{proxy};
  publishing::test::RigPassportHost host{rig};

  bool Start() {
    std::filesystem::create_directories(rig.sandbox.Path("adverts"));
    rig.emulatorArgs = {"--adverts", rig.sandbox.Path("adverts").string(), "--passport",
                        "42,4294967295,发布者,pw," + std::to_string(kPassport)};
    if (!rig.Start() || !rig.WaitContacted()) return false;
    user_base_info info = rosterly_test::LoginRecord("alice", "apw");
    const auto login = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
    if (!login || *login != CNodeClient::kLoggedInResult) return false;
    if (rig.OnGui([] { return InitAdver(); }) != 1) return false;
    publishing::test::BindAdvertsOnRig(proxy, rig);
    return true;
  }
  ~AdvertsRig() {
    publishing::test::UnbindAdverts(proxy);
    rig.OnGui([] { return UnInitAdver(); });
  }
  int Frames(int code) { return rig.em.CountFrames({"\"code\": " + std::to_string(code) + ","}); }
  bool Command(const std::string& line) { return rig.em.Command(line).rfind("ok", 0) == 0; }
  // The entries of the last batch of video links the server recorded, and its passport.
  QJsonArray LastMovieBatch(int* passport) {
    const QJsonArray batches =
        QJsonDocument::fromJson(QByteArray::fromStdString(rig.em.Command("adv-batches"))).array();
    for (auto it = batches.end(); it != batches.begin();) {
      const QJsonObject b = (--it)->toObject();
      if (b["code"].toInt() != 1215) continue;
      *passport = b["numbers"].toObject()["1005"].toInt();
      return b["entries"].toArray();
    }
    return {};
  }
};

// The tree as lines: each node's text indented by its depth.
std::vector<std::string> TreeLines(const QTreeWidget& tree) {
  std::vector<std::string> lines;
  std::function<void(const QTreeWidgetItem*, const std::string&)> walk = [&](const QTreeWidgetItem* item,
                                                                             const std::string& indent) {
    lines.push_back(indent + item->text(0).toStdString());
    for (int i = 0; i < item->childCount(); ++i) walk(item->child(i), indent + "  ");
  };
  for (int i = 0; i < tree.topLevelItemCount(); ++i) walk(tree.topLevelItem(i), "");
  return lines;
}

int TheCatalogueAsTheServerListsIt() {
  AdvertsRig r;
  CHECK_OR(r.Start(), 2);
  struct Case {
    const char* setup;  // an emulator command, or empty
    const char* message;
  } failing[] = {
      {"", "获取视频分类信息失败"},  // no types listed: a count of 0
      // No answer in 30 s: the advertising client gives a count of 0 then, not its time-out
      // value, so the picker says the listing failed.
      {"adv-withhold 1214 on", "获取视频分类信息失败"},
  };
  int code = 3;
  for (const Case& c : failing) {
    if (*c.setup) CHECK_OR(r.Command(c.setup), code);
    const uint64_t start = r.clock.Now();
    TfrmMovieType picker(r.video, r.host);
    picker.show();  // loads
    CHECK_OR(picker.lsvTypes->topLevelItemCount() == 0, code + 1);
    CHECK_OR(!r.host.messages.empty() && r.host.messages.back() == c.message, code + 2);
    CHECK_OR(*c.setup == '\0' || r.clock.Now() - start >= 30000, code + 3);
    code += 4;
  }
  CHECK_OR(r.Command("adv-withhold 1214 off") && r.Command("adv-release"), 20);

  // Children before their parents, a code listed twice, a type without a parent.
  r.rig.sandbox.WriteFile("adverts/movie_types.json",
                          R"([["0101", "国内"], ["01", "新闻"], ["0201", "足球"], ["01", "重复"],
                              ["02", "体育"], ["0301", "无父"], ["0102", "国际"], ["020101", "联赛"]])");
  const size_t said = r.host.messages.size();
  TfrmMovieType picker(r.video, r.host);
  picker.SetChosen({{"02", "体育"}});
  picker.show();
  const std::vector<std::string> want = {"01:新闻", "  0101:新闻->国内", "  0102:新闻->国际",
                                         "02:体育", "  0201:体育->足球", "    020101:体育->足球->联赛"};
  const auto got = TreeLines(*picker.lsvTypes);
  if (got != want)
    for (const auto& l : got) std::fprintf(stderr, "tree: %s\n", l.c_str());
  CHECK_OR(got == want, 21);
  CHECK_OR(r.host.messages.size() == said, 22);
  CHECK_OR(r.Frames(1213) == 3, 23);  // the count is asked again until types are known

  // Chosen once each, through the buttons.
  picker.lsvTypes->setCurrentItem(picker.lsvTypes->topLevelItem(0)->child(1));
  picker.btnAdd->click();
  picker.btnAdd->click();
  picker.lsvTypes->setCurrentItem(picker.lsvTypes->topLevelItem(1)->child(0)->child(0));
  picker.btnAdd->click();
  CHECK_OR(picker.GetChosen() ==
               (TfrmMovieType::Rows{{"02", "体育"}, {"0102", "新闻->国际"}, {"020101", "体育->足球->联赛"}}),
           24);
  picker.lsvTypes->expandAll();
  std::filesystem::create_directories("screenshots");
  CHECK_OR(picker.grab().save("screenshots/movie_type_emulator.png"), 25);
  return 0;
}

TEST(MovieAdverts, TheCatalogueAsTheServerListsIt) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(TheCatalogueAsTheServerListsIt), 0);
}

struct Video {
  const char* title;
  int status;
  std::vector<std::pair<std::string, std::string>> types;
};

int TheBatchAsTheServerRecordsIt() {
  AdvertsRig r;
  CHECK_OR(r.Start(), 2);
  NoUploads library;
  publishing::TUploader uploader(library);
  publishing::test::QueuedChooser chooser;
  TfrmMoviePub editor(r.host, r.video, uploader, chooser);
  editor.AskSaveChanges = [] { return QMessageBox::No; };
  editor.AskCancelUploads = [] { return true; };
  editor.edtProvider->setText("42");
  editor.edtPubUserName->setText(" 发布者 ");
  editor.edtPubPassword->setText("pw");
  auto add = [&](const std::string& title, int status,
                 const std::vector<std::pair<QString, QString>>& types) {
    editor.edtMovieTitle->setText(QString::fromStdString(title));
    editor.edtMovieFileName->setText(QString::fromStdString("/videos/" + title + ".rm"));
    editor.edtMovieURL->setText(QString::fromStdString("http://share.example/v/" + title + ".rm"));
    editor.cbxMovieStatus->setCurrentIndex(status);
    editor.lsvTypes->clear();
    for (const auto& [c, n] : types) editor.lsvTypes->addTopLevelItem(new QTreeWidgetItem({c, n}));
    editor.AddClick();
  };
  editor.edtDirector->setText("张三");
  editor.edtLeadingActor->setText("李四");
  editor.edtBackground->setText("2006");
  editor.edtLocation->setText("北京");
  editor.edtDecription->setPlainText("每日新闻");
  add("新闻联播", 2, {{"0101", "新闻->国内"}, {"0102", "新闻->国际"}});
  add("未传", 0, {});
  editor.edtDirector->clear();
  editor.edtLeadingActor->clear();
  editor.edtBackground->clear();
  editor.edtLocation->clear();
  editor.edtDecription->clear();
  add("天气", 2, {});

  CHECK_OR(editor.PublishMovies(), 3);
  CHECK_OR(r.host.messages.back() == "发布视频内容到服务器成功", 4);
  int passport = 0;
  const QJsonArray entries = r.LastMovieBatch(&passport);
  CHECK_OR(passport == kPassport && entries.size() == 2, 5);
  // Field by field: the provider as the number, then title, description, director, leading
  // actor, year, region, URL, type codes and the publisher as typed.
  const QStringList first = {
      "新闻联播",  "每日新闻", "张三", "李四", "2006", "北京", "http://share.example/v/新闻联播.rm",
      "0101;0102", " 发布者 "};
  const QStringList second = {"天气", "", "", "", "", "", "http://share.example/v/天气.rm", "", " 发布者 "};
  int code = 6;
  for (const auto& [entry, texts] : {std::pair{entries[0], first}, std::pair{entries[1], second}}) {
    const QJsonObject e = entry.toObject();
    if (e["texts"].toVariant().toStringList() != texts)
      std::fprintf(stderr, "entry: %s\n", QJsonDocument(e).toJson(QJsonDocument::Compact).constData());
    CHECK_OR(e["number"].toInt() == 42 && e["exact"].toBool(), code);
    CHECK_OR(e["texts"].toVariant().toStringList() == texts, code + 1);
    code += 2;
  }
  for (int row : {0, 2}) {
    CHECK_OR(editor.Movies()[static_cast<size_t>(row)]->MovieStatus == publishing::kMoviePublished, 10);
    CHECK_OR(editor.lsvMovies->topLevelItem(row)->text(1) == "发布成功", 11);
  }
  CHECK_OR(editor.Movies()[1]->MovieStatus == publishing::kMovieNotUploaded, 12);

  // A title over the batch's 39 bytes is named and nothing leaves; at 39 it goes whole.
  const QString forty(20, QChar(0x65B0));                       // 40 GBK bytes
  const QString thirtyNine = QString(19, QChar(0x65B0)) + "x";  // 39
  add(forty.toStdString(), 2, {});
  const int passports = r.Frames(1209), batches = r.Frames(1215);
  CHECK_OR(!editor.PublishMovies(), 20);
  CHECK_OR(r.host.messages.back().find("的标题太长") != std::string::npos, 21);
  CHECK_OR(r.Frames(1209) == passports && r.Frames(1215) == batches, 22);
  editor.lsvMovies->setCurrentItem(editor.lsvMovies->topLevelItem(3));
  editor.ShowRow(3);
  editor.edtMovieTitle->setText(thirtyNine);
  editor.ChangeClick();
  CHECK_OR(editor.PublishMovies(), 23);
  CHECK_OR(r.LastMovieBatch(&passport)[0].toObject()["texts"].toArray()[0].toString() == thirtyNine, 24);

  // Refusals keep the videos at their URL, for the next try.
  struct Refusal {
    const char* command;  // before the try, or empty
    const char* password;
    const char* message;
    int batchesSent;
  } refusals[] = {
      {"", "wrong", "用户没有上转视频的权限", 0},
      {"adv-status 1216 1", "pw", "发布视频内容到服务器失败", 1},
  };
  code = 30;
  for (const Refusal& f : refusals) {
    add("重播", 2, {{"02", "体育"}});
    const int before = r.Frames(1215);
    if (*f.command) CHECK_OR(r.Command(f.command), code);
    editor.edtPubPassword->setText(f.password);
    CHECK_OR(!editor.PublishMovies(), code + 1);
    CHECK_OR(r.host.messages.back() == f.message, code + 2);
    CHECK_OR(r.Frames(1215) - before == f.batchesSent, code + 3);
    const int last = editor.lsvMovies->topLevelItemCount() - 1;
    CHECK_OR(editor.Movies().back()->MovieStatus == publishing::kMovieHasURL, code + 4);
    CHECK_OR(f.batchesSent == 0 || editor.lsvMovies->topLevelItem(last)->text(1) == "发布失败", code + 5);
    if (f.batchesSent) {
      std::filesystem::create_directories("screenshots");
      CHECK_OR(editor.grab().save("screenshots/movie_pub_refused.png"), code + 6);
    }
    editor.lsvMovies->setCurrentItem(editor.lsvMovies->topLevelItem(last));
    editor.DeleteClick();
    code += 7;
  }
  return 0;
}

TEST(MovieAdverts, TheBatchAsTheServerRecordsIt) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(TheBatchAsTheServerRecordsIt), 0);
}

}  // namespace
