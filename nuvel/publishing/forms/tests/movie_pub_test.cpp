// The video publish editor and the type picker offscreen: files from the generator, row
// commands, uploads through the uploader wrapper with a fake library, URL requests to a
// scriptable video share, publishing, closing, and the picker's catalogue.
#include "nuvel/publishing/forms/movie_pub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <deque>
#include <filesystem>
#include <map>

#include "nuvel/publishing/forms/movie_type.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/publishing/uploader.h"
#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

using publishing::TMovieItem;

namespace {

// Drives TfrmMoviePub and TfrmMovieType through their widgets and checks rows, items, messages and
// recorded library calls. Two fakes stand below the editor: this one hands out task ids and
// records calls, the other scripts the video share, the type catalogue and the publish batch.
// Nothing moves by itself: a test plays the uploader by sending notices to its window, lets share
// answers through by pumping posted messages, and steps the clock by hand. The fixtures build on
// each other, adding videos in the state their tests start from.
class FakeUploaderLibrary : public publishing::TUploaderLibrary {
 public:
  // Ids count up from 1 in the order of AddUploadTask calls, so tests can name a task by number:
  // four uploads are tasks 1 to 4 and the next one is 5.
  int nextId = 1;
  std::vector<std::string> calls;
  int InitUploader(plat::HWND) override { return 1; }
  int UnInitUploader() override { return 1; }
  // The last argument is left out of the record, so a test comparing this line checks the file,
  // the URL and the user name.
  int AddUploadTask(const char* local, const char* url, const char* user, const char*) override {
    calls.push_back(std::string("add ") + local + " " + url + " " + user);
    return nextId++;
  }
  int CancelTask(int id) override {
    calls.push_back("cancel " + std::to_string(id));
    return 1;
  }
  // Succeeds for whatever id it gets, so the order and the ids in `calls` are what a test has to
  // check.
  int DeleteTask(int id) override {
    calls.push_back("delete " + std::to_string(id));
    return 1;
  }
};

// The core proxy's video calls, scripted: each share name gets its answer (URL and code) when
// asked, posted as the share library's thread would; a name without a script gets silence.
class FakeVideoHost : public publishing::TVideoHost {
 public:
  std::vector<std::pair<std::string, std::string>> types;
  // Set to another value, it is returned as the count whatever `types` holds, which lets a test
  // play the host's failure codes. Since -1 is taken as the marker, it cannot itself be played as
  // a code.
  int typeCount = -1;  // -1: the size of `types`
  // Keyed by the name the editor asks for. The name inside the answer is separate and may differ,
  // for example by blanks around it.
  std::map<std::string, publishing::TShareAnswer> script;
  int initResult = 0;
  std::vector<std::string> calls;
  // One entry per video added since the last BeginWriteMovieURL, with its ten texts as the editor
  // encoded them.
  std::vector<std::array<std::string, 10>> batch;
  int submitResult = 1;
  // Set by InitVideoShare. AddVideoShare posts to it, so the share has to be started before names
  // are asked.
  plat::HWND notify;
  std::vector<publishing::TShareAnswer> queued;

  int QueryMovieTypeCount() override { return typeCount == -1 ? static_cast<int>(types.size()) : typeCount; }
  // An index outside 0 to size-1 gives 0 and leaves both strings untouched.
  int QueryMovieType(int index, std::string& code, std::string& name) override {
    if (index < 0 || index >= static_cast<int>(types.size())) return 0;
    code = types[static_cast<size_t>(index)].first;
    name = types[static_cast<size_t>(index)].second;
    return 1;
  }
  // Emptying the batch here keeps the entries of an earlier publishing out of the next check.
  void BeginWriteMovieURL() override {
    calls.push_back("begin");
    batch.clear();
  }
  void AddMovieURLToBuf(const std::array<std::string, 10>& texts) override { batch.push_back(texts); }
  int SubmitWriteMovieURL(int32_t passport) override {
    calls.push_back("submit " + std::to_string(passport));
    return submitResult;
  }
  int InitVideoShare(const std::string& host, int port, plat::HWND w) override {
    calls.push_back("init " + host + " " + std::to_string(port));
    notify = w;
    return initResult;
  }
  // A result of 1 refuses the request at once and no answer follows; 0 accepts it, with or without
  // a script. Each request queues its own copy of the scripted answer, so asking twice for twin.rm
  // gives two answers.
  int AddVideoShare(const std::string& name) override {
    calls.push_back("add " + name);
    if (name == "refused.rm") return 1;
    if (auto it = script.find(name); it != script.end()) {
      queued.push_back(it->second);
      // Posted, not sent: the answer reaches the editor when the test calls Pump, so the waiting
      // state can be checked before that.
      plat::PostMessage(notify, publishing::VideoShareNotifyMessage, 0, 0);
    }
    return 0;
  }
  void TerminateVideoShare() override { calls.push_back("terminate"); }
  // Hands over everything queued and leaves the queue empty, so with two answers and two messages
  // the first message may take both and the second find none.
  std::vector<publishing::TShareAnswer> TakeShareAnswers() override { return std::exchange(queued, {}); }
};

// What the GUI thread's loop would do with posted messages.
void Pump() {
  // Runs until the queue is empty, so messages posted while another is being dispatched are
  // handled too.
  plat::MSG msg;
  while (plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_REMOVE)) plat::DispatchMessage(&msg);
}

// The generator runs on first use and its folder serves every later call in the process, so tests
// must treat these files as read-only and save into their own dir_.
const morvex::test::TempFolder& Fixtures() {
  static morvex::test::TempFolder* folder = [] {
    auto* f = new morvex::test::TempFolder("movie-fixtures");
    const auto r = morvex::test::RunCommand(
        {"python3", morvex::test::SourcePath("testing/publish_fixtures.py").string(), f->Root().string()});
    // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda returns a
    // pointer.
    EXPECT_EQ(r.exitCode, 0);
    return f;
  }();
  return *folder;
}

class MovieEditor : public ::testing::Test {
 protected:
  // The two questions are answered from members and counted, so no message box blocks the run and
  // a test can change the answer between steps.
  void SetUp() override {
    uploader_.InitUploader();
    editor_.AskSaveChanges = [this] {
      ++asked_;
      return saveAnswer_;
    };
    editor_.AskCancelUploads = [this] {
      ++askedUploads_;
      return cancelUploads_;
    };
  }
  QStringList Row(int i) {
    auto* r = editor_.lsvMovies->topLevelItem(i);
    return {r->text(0), r->text(1)};
  }
  // A video added through the fields, as the user does.
  void AddVideo(const std::string& title, const std::string& file, int status = 0) {
    // Fields not set here go into the video as they stand. MoviePublishing relies on this to give
    // its first video a URL, a director and types.
    editor_.edtMovieTitle->setText(QString::fromStdString(title));
    editor_.edtMovieFileName->setText(QString::fromStdString(file));
    editor_.cbxMovieStatus->setCurrentIndex(status);
    editor_.AddClick();
  }
  // The task id goes in the upper bits of wParam and the state in the lower 16: task 3 in state 2
  // is (3 << 16) | 2 = 196610. SendMessage returns after the notice is handled, so results can be
  // checked without Pump.
  void Notice(int task, int state, int64_t lParam = 0) {
    plat::SendMessage(uploader_.Window(), publishing::UploadProgressMessage,
                      (plat::WPARAM(task) << 16) | plat::WPARAM(state), lParam);
  }
  // The file has to exist on disk, because the editor opens it before handing it to the uploader.
  std::string VideoFile(const std::string& name) {
    dir_.WriteFile(name, "video bytes");
    return dir_.Path(name).string();
  }

  morvex::test::TempFolder dir_{"movie-editor"};
  publishing::test::FakePublishHost host_;
  FakeVideoHost video_;
  FakeUploaderLibrary library_;
  publishing::TUploader uploader_{library_};
  publishing::test::QueuedChooser chooser_;
  // Declared after the objects it is given, so it is destroyed before them.
  TfrmMoviePub editor_{host_, video_, uploader_, chooser_};
  int asked_ = 0, askedUploads_ = 0;
  int saveAnswer_ = QMessageBox::No;
  bool cancelUploads_ = true;
};

TEST_F(MovieEditor, OpensTheOldFileSavesItAndAFailedOpenKeepsTheList) {
  ASSERT_TRUE(editor_.LoadFromFile(Fixtures().Path("unescaped.emp").string()));
  ASSERT_EQ(editor_.lsvMovies->topLevelItemCount(), 3);
  EXPECT_EQ(Row(0), (QStringList{"新闻联播 & 天气", "未上传"}));
  EXPECT_EQ(Row(1), (QStringList{"旧片", "未上传"}));
  EXPECT_EQ(Row(2), (QStringList{"已发布", "发布完成"}));
  EXPECT_EQ(editor_.edtURLPort->text(), "8080");
  EXPECT_EQ(editor_.edtMovieTitle->text(), "新闻联播 & 天气");  // the first video shown
  ASSERT_EQ(editor_.lsvTypes->topLevelItemCount(), 2);
  EXPECT_EQ(editor_.lsvTypes->topLevelItem(1)->text(1), "体育");
  // Filling the fields from the file must not count as an edit.
  EXPECT_FALSE(editor_.Modified());

  // Each bad file has to fail before the current list is replaced; the rows and the file name
  // checked below are still those of the good file.
  for (const char* bad : {"bare_lt.emp", "cut.emp", "no_root.emp", "nothing.emp"})
    EXPECT_FALSE(editor_.LoadFromFile(Fixtures().Path(bad).string())) << bad;
  EXPECT_EQ(editor_.lsvMovies->topLevelItemCount(), 3);
  EXPECT_EQ(editor_.FileName(), Fixtures().Path("unescaped.emp").string());

  const std::string saved = dir_.Path("clip").string();
  ASSERT_TRUE(editor_.SaveToFile(saved));
  // A name without an extension gets .emp, and the name kept is the one with it.
  EXPECT_EQ(editor_.FileName(), saved + ".emp");
  TfrmMoviePub again(host_, video_, uploader_, chooser_);
  ASSERT_TRUE(again.LoadFromFile(saved + ".emp"));
  ASSERT_EQ(again.Movies().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*again.Movies()[i], *editor_.Movies()[i]);
  // Into a missing folder: said, nothing written, the name kept.
  EXPECT_FALSE(editor_.SaveToFile(dir_.Path("none/x.emp").string()));
  EXPECT_EQ(host_.messages.back(), "保存视频发布文件失败！");
  EXPECT_EQ(editor_.FileName(), saved + ".emp");
  // SetUp gave its answers to editor_, so this second editor needs its own.
  again.AskSaveChanges = [] { return QMessageBox::No; };
}

// Both videos start with the same title, so finding a video by its title would hit the first one
// whenever the second is meant.
TEST_F(MovieEditor, RowsReferToTheirVideoEvenWithEqualTitles) {
  AddVideo("同名", "/v/a.rm");
  AddVideo("同名", "/v/b.rm");
  editor_.lsvMovies->setCurrentItem(editor_.lsvMovies->topLevelItem(1));
  editor_.edtMovieTitle->setText("改名");
  editor_.edtMovieFileName->setText("/v/b2.rm");
  editor_.cbxMovieStatus->setCurrentIndex(2);
  // Writes the fields into the current row's video, here the second; the first must keep /v/a.rm.
  editor_.ChangeClick();
  ASSERT_EQ(editor_.Movies().size(), 2u);
  EXPECT_EQ(editor_.Movies()[0]->MovieFileName, "/v/a.rm");
  EXPECT_EQ(editor_.Movies()[1]->MovieName, "改名");
  EXPECT_EQ(Row(1), (QStringList{"改名", "获取到URL"}));
  // Makes the titles equal again, so that ShowRow and DeleteClick must also reach the second video
  // by its row.
  editor_.edtMovieTitle->setText("同名");
  editor_.ChangeClick();
  editor_.ShowRow(1);
  EXPECT_EQ(editor_.edtMovieFileName->text(), "/v/b2.rm");
  editor_.DeleteClick();
  ASSERT_EQ(editor_.Movies().size(), 1u);
  EXPECT_EQ(editor_.Movies()[0]->MovieFileName, "/v/a.rm");
  EXPECT_TRUE(editor_.Modified());
}

TEST_F(MovieEditor, UploadsFillSlotsEndOnlyWhenEveryTaskIsOverAndCancelAllCancels) {
  editor_.edtCPServURL->setText("http://videos.example/share/");
  editor_.edtCPUserName->setText("up");
  for (int i = 1; i <= 4; ++i) AddVideo("视频" + std::to_string(i), VideoFile(std::to_string(i) + ".rm"));
  AddVideo("done", VideoFile("5.rm"), 1);  // uploaded already
  // A named pipe exists and has a path but is not a regular file, which tells a check for mere
  // existence from one for an uploadable file.
  ASSERT_EQ(mkfifo(dir_.Path("pipe.rm").c_str(), 0600), 0);
  AddVideo("pipe", dir_.Path("pipe.rm").string());
  editor_.UploadMovies();
  // All four waiting videos are handed over at once, although there are three slots to show them.
  // The uploaded one is skipped and the pipe is turned down before the library is called.
  ASSERT_EQ(library_.calls.size(), 4u);
  EXPECT_EQ(
      library_.calls[0],  // the file in GBK, as the share library takes it
      "add " + plat::Utf8ToGbkLossy(dir_.Path("1.rm").string()) + " http://videos.example/share/1.rm up");
  EXPECT_TRUE(editor_.grpUpload->isVisibleTo(&editor_));
  EXPECT_FALSE(editor_.btnUpload->isEnabled());
  EXPECT_EQ(Row(5)[1], "上传失败原因:打开本地文件失败");  // a pipe is no file to upload
  EXPECT_EQ(uploader_.NotifyWnd(), editor_.NoticeWindow());

  // Tasks 1 to 3 take slots 0 to 2 with their first notice. Task 4 finds no free slot and goes on
  // unshown. The bar shows lParam, so task 3 stands at 30.
  for (int t = 1; t <= 4; ++t) Notice(t, 2, 10 * t);
  EXPECT_EQ(editor_.transfers[2].label->text(), "视频:视频3");
  EXPECT_EQ(editor_.transfers[2].bar->value(), 30);
  // The end of task 1 frees slot 0, and its label goes back to the bare word until another task
  // takes it.
  Notice(1, 4);
  EXPECT_EQ(editor_.Movies()[0]->MovieStatus, 1);
  EXPECT_EQ(Row(0)[1], "上传完成");
  EXPECT_EQ(editor_.transfers[0].label->text(), "视频");
  // Task 4 gets the freed slot with its next progress notice, not at the moment the slot becomes
  // free.
  Notice(4, 2, 50);
  EXPECT_EQ(editor_.transfers[0].label->text(), "视频:视频4");
  // A failure the uploader retries is no end; its third is.
  Notice(2, 5, 7);
  EXPECT_EQ(Row(1)[1], "上传失败原因:发送文件到服务器时失败");
  Notice(2, 2, 1);
  // The second failure of task 2. Tasks 3 and 4 end next, yet the run stays open because task 2
  // still has a try left.
  Notice(2, 5, 7);
  Notice(3, 4);
  Notice(4, 4);
  EXPECT_TRUE(host_.messages.empty());
  EXPECT_TRUE(editor_.grpUpload->isVisibleTo(&editor_));
  // The third failure is final and task 2 was the last one open, so the closing message comes now,
  // once, and the button is enabled again.
  Notice(2, 5, 7);
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"上传文件完成"}));
  EXPECT_EQ(host_.captions, (std::vector<std::string>{"提示"}));
  EXPECT_FALSE(editor_.grpUpload->isVisibleTo(&editor_));
  EXPECT_TRUE(editor_.btnUpload->isEnabled());
  // Back at status 0 and without a task, the video is picked up by the next UploadMovies.
  EXPECT_EQ(editor_.Movies()[1]->MovieStatus, 0);
  EXPECT_EQ(editor_.Movies()[1]->FTaskID, 0);

  // Again: the failed one and the pipe's neighbours; then everything cancelled.
  library_.calls.clear();
  editor_.UploadMovies();
  // The pipe is also still at status 0, but it fails again before reaching the library.
  EXPECT_EQ(library_.calls.size(), 1u);  // the failed video only
  Notice(5, 2, 40);
  library_.calls.clear();
  editor_.btnCancelUploads->click();
  // The task is cancelled before it is deleted. Its id is 5, which shows that the uploader's
  // retries took no new ids from AddUploadTask.
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"cancel 5", "delete 5"}));
  EXPECT_FALSE(editor_.grpUpload->isVisibleTo(&editor_));
  EXPECT_EQ(editor_.Movies()[1]->FTaskID, 0);
  // Late notices for a cancelled task: no video holds task 5 any more, so the row must not change.
  Notice(5, 3);
  Notice(5, 0);
  EXPECT_EQ(Row(1)[1], "未上传");
}

TEST_F(MovieEditor, ClosingAsksToSaveAndToCancelUploads) {
  AddVideo("a", VideoFile("a.rm"));
  editor_.edtCPServURL->setText("http://videos.example/share/");
  editor_.UploadMovies();
  saveAnswer_ = QMessageBox::Cancel;
  // The save question comes first, and Cancel there ends the closing before the uploads are
  // mentioned.
  editor_.done(QDialog::Rejected);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(askedUploads_, 0);
  EXPECT_EQ(uploader_.NotifyWnd(), editor_.NoticeWindow());  // still open
  saveAnswer_ = QMessageBox::No;
  cancelUploads_ = false;
  // Saving is declined, but the running upload is to be kept, so the editor stays open.
  editor_.done(QDialog::Rejected);
  EXPECT_EQ(askedUploads_, 1);
  EXPECT_TRUE(library_.calls.back().rfind("add ", 0) == 0);  // nothing cancelled, still open
  cancelUploads_ = true;
  editor_.done(QDialog::Rejected);
  // Closing ends the upload, takes the editor's window away from the uploader and stops the share,
  // even though no URL was requested here.
  EXPECT_EQ(library_.calls.back(), "delete 1");
  EXPECT_EQ(uploader_.NotifyWnd(), plat::HWND());
  EXPECT_EQ(video_.calls.back(), "terminate");
}

class MovieURLs : public MovieEditor {
 protected:
  // Status 1, uploaded, is what a URL request looks for: four videos qualify and the last, at 0,
  // must be left alone. One path uses backslashes, and the twins share a file name in different
  // folders.
  void SetUp() override {
    MovieEditor::SetUp();
    editor_.edtCPServURL->setText("http://videos.example:81/share/");
    editor_.edtURLPort->setText("8081");
    AddVideo("a", "/v/a.rm", 1);
    AddVideo("b", "D:\\v\\b.rm", 1);
    AddVideo("twin1", "/v/twin.rm", 1);
    AddVideo("twin2", "/w/twin.rm", 1);
    AddVideo("not yet", "/v/c.rm", 0);
  }
};

TEST_F(MovieURLs, AnswersGoToTheFirstWaitingVideoOfTheirName) {
  // Blanks around the name and the URL are trimmed, and a URL that is present counts as success
  // although the code is 3.
  video_.script["a.rm"] = {" a.rm ", "  http://share/a  ", 3};
  // Without a URL the code decides the text: 10002 becomes 连接失败.
  video_.script["b.rm"] = {"b.rm", "", 10002};
  video_.script["twin.rm"] = {"twin.rm", "http://share/twin", 0};
  ASSERT_TRUE(editor_.RequestMovieURLs());
  // The host keeps the port from the upload URL, 81, while the port field's 8081 is passed
  // separately.
  EXPECT_EQ(video_.calls[0], "init videos.example:81 8081");
  EXPECT_EQ(Row(0)[1], "正在获取URL...");
  EXPECT_FALSE(editor_.btnPublish->isEnabled());
  Pump();
  EXPECT_EQ(editor_.Movies()[0]->MovieURL, "http://share/a");
  EXPECT_EQ(Row(0)[1], "获取到URL");
  EXPECT_EQ(Row(1)[1], "获取URL失败:连接失败");
  EXPECT_EQ(editor_.Movies()[2]->MovieStatus, 2);
  EXPECT_EQ(editor_.Movies()[3]->MovieStatus, 2);  // each twin got its own answer
  EXPECT_EQ(editor_.Movies()[4]->MovieStatus, 0);
  // The batch closes with the last answer. Four videos were asked and b.rm failed, so the message
  // counts 1.
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"获取影片URL完成,但其中1个获取错误"}));
  EXPECT_EQ(host_.captions, (std::vector<std::string>{""}));  // the reader's title
  EXPECT_EQ(video_.calls.back(), "terminate");
  EXPECT_TRUE(editor_.btnPublish->isEnabled());
}

TEST_F(MovieURLs, SilenceTimesOutAndAConnectionErrorEndsEveryWait) {
  // In place before the request, so that the waits start on the virtual clock.
  morvex::test::VirtualClockGuard clock;
  video_.script["a.rm"] = {"a.rm", "http://share/a", 0};
  ASSERT_TRUE(editor_.RequestMovieURLs());
  Pump();
  EXPECT_TRUE(host_.messages.empty());
  // One millisecond short of the limit nothing expires; at exactly kShareWaitMs the three silent
  // videos do.
  clock.Advance(TfrmMoviePub::kShareWaitMs - 1);
  editor_.CheckShareTimeouts();
  EXPECT_EQ(Row(1)[1], "正在获取URL...");
  clock.Advance(1);
  editor_.CheckShareTimeouts();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Row(i)[1], "获取URL失败:获取超时") << i;
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"获取影片URL完成,但其中3个获取错误"}));
  EXPECT_EQ(editor_.Movies()[0]->MovieStatus, 2);

  // Asked again, the connection fails: all three waits end with it.
  host_.messages.clear();
  ASSERT_TRUE(editor_.RequestMovieURLs());
  // A code in wParam reports the connection itself, unlike the 0 sent with answers. It ends all
  // waits with one message that gives the reason instead of a count.
  plat::SendMessage(editor_.NoticeWindow(), publishing::VideoShareNotifyMessage, 10002, 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Row(i)[1], "获取URL失败:连接失败") << i;
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"获取影片URL失败:连接失败"}));
  EXPECT_TRUE(editor_.btnURL->isEnabled());
  // A late answer of the ended batch changes nothing.
  video_.queued.push_back({"b.rm", "http://late", 0});
  plat::SendMessage(editor_.NoticeWindow(), publishing::VideoShareNotifyMessage, 0, 0);
  // The late answer is taken off the queue but not applied: no video is waiting, so b.rm stays
  // uploaded without a URL.
  EXPECT_EQ(editor_.Movies()[1]->MovieStatus, 1);
  EXPECT_TRUE(video_.queued.empty());

  // A share that does not start, and a refused request.
  video_.initResult = 1;
  // With the share not started there is nothing to wait for, so the button has to come back at
  // once.
  EXPECT_FALSE(editor_.RequestMovieURLs());
  EXPECT_TRUE(editor_.btnURL->isEnabled());
  video_.initResult = 0;
  editor_.lsvMovies->setCurrentItem(editor_.lsvMovies->topLevelItem(1));
  editor_.ShowRow(1);
  editor_.edtMovieFileName->setText("/v/refused.rm");
  editor_.ChangeClick();
  EXPECT_TRUE(editor_.RequestMovieURLs());  // the twins were accepted
  // A refused request fails its row immediately, without Pump and without a reason in the text.
  EXPECT_EQ(Row(1)[1], "获取URL失败");
}

class MoviePublishing : public MovieEditor {
 protected:
  // The order matters: the fields and type rows are filled before the first AddVideo so that it
  // takes them, and the types are cleared before the second.
  void SetUp() override {
    MovieEditor::SetUp();
    editor_.edtProvider->setText("42");
    editor_.edtPubUserName->setText(" 发布者 ");
    editor_.edtPubPassword->setText("pw");
    editor_.edtMovieURL->setText("http://share/a");
    editor_.edtDirector->setText("张三");
    editor_.edtBackground->setText("2006");
    editor_.edtDecription->setPlainText("描述");
    editor_.lsvTypes->addTopLevelItem(new QTreeWidgetItem({"0101", "新闻->国内"}));
    editor_.lsvTypes->addTopLevelItem(new QTreeWidgetItem({"0102", "新闻->国际"}));
    AddVideo("新闻", "/v/a.rm", 2);
    editor_.lsvTypes->clear();
    AddVideo("未上传", "/v/b.rm", 0);
  }
};

TEST_F(MoviePublishing, TheBatchFieldByFieldAndTheAnswer) {
  ASSERT_TRUE(editor_.PublishMovies());
  EXPECT_EQ(host_.passportCalls, 1);
  // Of the two videos only the one at status 2, with a URL, goes into the batch.
  ASSERT_EQ(video_.batch.size(), 1u);
  std::array<std::string, 10> want;
  // The ten positions are fixed. Of the type rows only the codes go in, joined by semicolons, and
  // the publisher keeps the blanks typed around it.
  const char* utf8[10] = {"新闻", "描述",           "42",        "张三",    "", "2006",
                          "",     "http://share/a", "0101;0102", " 发布者 "};
  for (size_t i = 0; i < 10; ++i) want[i] = plat::Utf8ToGbk(utf8[i]).value();
  EXPECT_EQ(video_.batch[0], want);
  // The passport the host granted is handed on to the submit call.
  EXPECT_EQ(video_.calls.back(), "submit 777");
  EXPECT_EQ(editor_.Movies()[0]->MovieStatus, 3);
  EXPECT_EQ(Row(0)[1], "发布成功");
  EXPECT_EQ(host_.messages.back(), "发布视频内容到服务器成功");
  EXPECT_EQ(host_.captions.back(), "提示");
}

// The cases follow the order of the checks: provider number, user name, passport, then the
// server's answer. Each leaves the video at status 2, so the next case can publish the same one
// again.
TEST_F(MoviePublishing, RefusalsAndTextsTooLong) {
  struct Case {
    const char* provider;
    const char* user;
    int passport;
    int submit;
    const char* message;
  } cases[] = {
      {"abc", "u", 1, 1, "内容提供商ID不正确"},      {"0", "u", 1, 1, "内容提供商ID不正确"},
      {"42", "   ", 1, 1, "上传用户名不正确"},       {"42", "u", -2, 1, "用户没有上转视频的权限"},
      {"42", "u", 1, 0, "发布视频内容到服务器失败"},
  };
  // Every refusal under the error caption, not the reader's title.
  for (const Case& c : cases) {
    editor_.edtProvider->setText(c.provider);
    editor_.edtPubUserName->setText(c.user);
    host_.passportResult = c.passport;
    video_.submitResult = c.submit;
    EXPECT_FALSE(editor_.PublishMovies()) << c.message;
    EXPECT_EQ(host_.messages.back(), c.message);
    EXPECT_EQ(host_.captions.back(), "错误提示") << c.message;
    EXPECT_EQ(editor_.Movies()[0]->MovieStatus, 2) << c.message;  // a refusal keeps it
  }
  EXPECT_EQ(Row(0)[1], "发布失败");
  // A title over the batch's room is named and nothing is sent.
  video_.calls.clear();
  host_.passportCalls = 0;
  video_.submitResult = 1;
  // Passport and submit would succeed now, and provider and user are left valid by the last case,
  // so the title alone can stop the publishing.
  host_.passportResult = 1;
  editor_.lsvMovies->setCurrentItem(editor_.lsvMovies->topLevelItem(0));
  editor_.ShowRow(0);
  editor_.edtMovieTitle->setText(QString(20, QChar(0x65B0)));  // 40 GBK bytes
  editor_.ChangeClick();
  EXPECT_FALSE(editor_.PublishMovies());
  EXPECT_NE(host_.messages.back().find("的标题太长"), std::string::npos);
  // Not even "begin" was called: lengths are checked before the batch is opened and before a
  // passport is asked for.
  EXPECT_TRUE(video_.calls.empty());
  EXPECT_EQ(host_.passportCalls, 0);
}

TEST(MovieTypePicker, TheCatalogueAsATreeAndTheChosenListOnceEach) {
  publishing::test::FakePublishHost host;
  FakeVideoHost video;
  // The child 0101 comes before its parent 01, and 01 is listed twice. The tree must still put
  // 0101 under 01 and keep the first name, 新闻.
  video.types = {{"0101", "国内"}, {"01", "新闻"}, {"01", "重复"}, {"02", "体育"}, {"0201", "足球"}};
  TfrmMovieType picker(video, host);
  picker.SetChosen({{"02", "体育"}});
  picker.show();  // loads
  ASSERT_EQ(picker.lsvTypes->topLevelItemCount(), 2);
  QTreeWidgetItem* news = picker.lsvTypes->topLevelItem(0);
  EXPECT_EQ(news->text(0), "01:新闻");
  ASSERT_EQ(news->childCount(), 1);
  EXPECT_EQ(news->child(0)->text(0), "0101:新闻->国内");
  picker.lsvTypes->setCurrentItem(news->child(0));
  // A double click adds the current type with its full path as name; the second one finds its code
  // chosen and adds nothing.
  picker.lsvTypesDblClick();
  picker.lsvTypesDblClick();
  picker.lsvTypes->setCurrentItem(picker.lsvTypes->topLevelItem(1));
  picker.lsvTypesDblClick();  // chosen already
  EXPECT_EQ(picker.GetChosen(), (TfrmMovieType::Rows{{"02", "体育"}, {"0101", "新闻->国内"}}));
  picker.lsvMovieTypes->setCurrentItem(picker.lsvMovieTypes->topLevelItem(0));
  // On the chosen list a double click removes the row instead.
  picker.lsvMovieTypesDblClick();
  EXPECT_EQ(picker.GetChosen(), (TfrmMovieType::Rows{{"0101", "新闻->国内"}}));
  EXPECT_TRUE(host.messages.empty());
  std::filesystem::create_directories("screenshots");
  const QImage shot = picker.grab().toImage();
  ASSERT_TRUE(shot.save("screenshots/movie_type.png"));
  EXPECT_EQ(shot.pixelColor(280, 400), TPublishDialogFrame::BackgroundColor());

  // A count of 0 and the code -1000 both read as a failure, while -2 has a time-out message of its
  // own. LoadTypes is called directly, without showing the picker.
  for (const auto& [count, message] : std::vector<std::pair<int, std::string>>{
           {0, "获取视频分类信息失败"}, {-1000, "获取视频分类信息失败"}, {-2, "获取视频分类信息超时"}}) {
    video.typeCount = count;
    TfrmMovieType failing(video, host);
    failing.LoadTypes();
    EXPECT_EQ(failing.lsvTypes->topLevelItemCount(), 0);
    EXPECT_EQ(host.messages.back(), message);
    EXPECT_EQ(host.captions.back(), "错误提示");
  }
}

TEST_F(MovieEditor, TheTypeButtonHandsTheRowsToThePickerAndBack) {
  video_.types = {{"01", "新闻"}, {"0101", "国内"}};
  editor_.lsvTypes->addTopLevelItem(new QTreeWidgetItem({"01", "新闻"}));
  // Stands in for the modal loop and plays the user. The cast holds because TypeButtonClick passes
  // the type picker here.
  editor_.RunModal = [](QDialog& d) {
    auto& picker = static_cast<TfrmMovieType&>(d);
    picker.LoadTypes();
    // The editor's rows must already be in the picker before it runs.
    EXPECT_EQ(picker.GetChosen(), (TfrmMovieType::Rows{{"01", "新闻"}}));
    picker.lsvTypes->setCurrentItem(picker.lsvTypes->topLevelItem(0)->child(0));
    picker.lsvTypesDblClick();
    return static_cast<int>(QDialog::Accepted);
  };
  editor_.TypeButtonClick();
  // Accepted makes the editor take over the picker's rows: the one it handed in and the one added.
  ASSERT_EQ(editor_.lsvTypes->topLevelItemCount(), 2);
  EXPECT_EQ(editor_.lsvTypes->topLevelItem(1)->text(1), "新闻->国内");
  EXPECT_TRUE(editor_.btnTypes->isEnabled());
}

TEST_F(MovieEditor, Screenshot) {
  ASSERT_TRUE(editor_.LoadFromFile(Fixtures().Path("unescaped.emp").string()));
  // Shown by hand with made-up progress, so the picture includes the upload group although nothing
  // is uploading.
  editor_.grpUpload->show();
  editor_.transfers[0].label->setText("视频:新闻联播 & 天气");
  editor_.transfers[0].bar->setValue(45);
  editor_.show();
  const QImage shot = editor_.grab().toImage();
  std::filesystem::create_directories("screenshots");
  ASSERT_TRUE(shot.save("screenshots/movie_pub.png"));
  EXPECT_EQ(shot.size(), QSize(714, 599));
  // A point near the bottom right corner, which must show the dialog frame's own background.
  EXPECT_EQ(shot.pixelColor(700, 590), TPublishDialogFrame::BackgroundColor());
  editor_.grpUpload->hide();
}

}  // namespace
