/*
 * Edits a list of videos and takes them through three server steps: upload the file, obtain a URL,
 * publish it. FMovies owns the videos, and list rows hold plain pointers to them, so both must
 * change together. Uploads and URL requests answer later through messages to the sink's window,
 * while publishing finishes within its call. MovieStatus says how far a video has come; FTaskID
 * and FTransferState say what is still running. The text encoded at the last load, save or reset
 * is compared with the present one to find unsaved changes.
 */
#include "nuvel/publishing/forms/movie_pub.h"

#include <sys/stat.h>

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <algorithm>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/forms/content_mgr_control.h"
#include "nuvel/publishing/forms/movie_type.h"
#include "nuvel/publishing/publish_paths.h"
#include "nuvel/publishing/xml_text.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/password_edit.h"
#include "platform/clock.h"
#include "platform/codepage.h"

using publishing::MessageIcon;
using publishing::TMovieItem;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// For " ab " the first kept index is 1 and the last is 2, so two characters are copied. A text of
// blanks alone returns early, because both searches would find nothing.
std::string Trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// An empty result matters to the caller: OnShareNotice takes an answer whose code gives no text
// here as one that carries a URL.
std::string ShareFailure(int32_t code) {
  switch (code) {
    case 10000:
      return "获取超时";
    case 10001:
      return "系统错误";
    case 10002:
      return "连接失败";
    default:
      return {};
  }
}

// Identifies the timer on the sink's window; the message handler compares it with the w of
// WM_TIMER, and KillTimer needs the same value.
constexpr uintptr_t kShareTimer = 1;
constexpr int32_t kTransferFailed = publishing::kItemUploadFailed;

}  // namespace

TfrmMoviePub::TfrmMoviePub(publishing::TPublishHost& host, publishing::TVideoHost& video,
                           publishing::TUploader& uploader, TFileChooser& chooser, QWidget* parent)
    : TPublishDialogFrame(parent), host_(host), video_(video), uploader_(uploader), chooser_(chooser) {
  setWindowTitle("视频内容发布");
  setFixedSize(714, 599);
  AddTitleStrip("视频内容发布");
  auto* info = new QGroupBox("发布信息", this);
  info->setGeometry(10, 28, 694, 106);
  // Places a label and its edit field in one row: the label is 90 wide and the field starts at x +
  // 92, so x = 10 puts the field at 102.
  auto field = [](QWidget* parent, const char* label, int x, int y, int w = 150) {
    auto* l = new QLabel(label, parent);
    l->setGeometry(x, y, 90, 22);
    auto* e = new QLineEdit(parent);
    e->setGeometry(x + 92, y, w, 22);
    return e;
  };
  edtCPServURL = field(info, "内容服务器地址", 10, 22, 350);
  edtURLPort = field(info, "URL服务端口", 460, 22, 120);
  edtCPUserName = field(info, "上传用户名", 10, 50);
  edtCPPassword = field(info, "上传密码", 260, 50);
  ShowPasswordAsStars(edtCPPassword);
  edtProvider = field(info, "视频提供商ID", 510, 50, 80);
  edtPubUserName = field(info, "发布用户名", 10, 78);
  edtPubPassword = field(info, "发布密码", 260, 78);
  ShowPasswordAsStars(edtPubPassword);

  auto* movie = new QGroupBox("视频信息", this);
  movie->setGeometry(10, 140, 420, 330);
  edtMovieTitle = field(movie, "视频标题", 10, 22, 300);
  edtMovieFileName = field(movie, "文件路径", 10, 48, 270);
  btnFile = new QPushButton("...", movie);
  btnFile->setGeometry(376, 48, 26, 22);
  edtMovieURL = field(movie, "文件发布URL", 10, 74, 300);
  edtDirector = field(movie, "导演", 10, 100, 100);
  edtLeadingActor = field(movie, "主演", 210, 100, 100);
  edtBackground = field(movie, "影片年代", 10, 126, 100);
  edtLocation = field(movie, "影片地区", 210, 126, 100);
  auto* despLabel = new QLabel("内容描述", movie);
  despLabel->setGeometry(10, 152, 90, 22);
  edtDecription = new QPlainTextEdit(movie);
  edtDecription->setGeometry(102, 152, 300, 60);
  auto* statusLabel = new QLabel("视频状态", movie);
  statusLabel->setGeometry(10, 218, 90, 22);
  cbxMovieStatus = new QComboBox(movie);
  cbxMovieStatus->setGeometry(102, 218, 120, 22);
  // The status is stored as the combo box's index, so the texts must be added in the order of the
  // status values, 0 to 3.
  for (int s = 0; s <= 3; ++s) cbxMovieStatus->addItem(Q(publishing::MovieStatusText(s)));
  auto* typesLabel = new QLabel("视频类型", movie);
  typesLabel->setGeometry(10, 244, 90, 22);
  lsvTypes = new QTreeWidget(movie);
  lsvTypes->setGeometry(102, 244, 270, 78);
  lsvTypes->setRootIsDecorated(false);
  lsvTypes->setHeaderLabels({"类型编码", "视频类型"});
  btnTypes = new QPushButton("...", movie);
  btnTypes->setGeometry(376, 244, 26, 22);

  lsvMovies = new QTreeWidget(this);
  lsvMovies->setGeometry(440, 146, 264, 324);
  lsvMovies->setRootIsDecorated(false);
  lsvMovies->setHeaderLabels({"视频标题", "视频状态"});
  lsvMovies->header()->resizeSection(0, 130);
  lsvMovies->setSelectionBehavior(QAbstractItemView::SelectRows);

  grpUpload = new QGroupBox(this);
  grpUpload->setGeometry(10, 474, 694, 80);
  // There are three progress rows, 24 apart. A slot belongs to a task through its tag, and a tag
  // of 0 marks it free.
  for (int i = 0; i < 3; ++i) {
    Slot& s = transfers[static_cast<size_t>(i)];
    s.label = new QLabel("视频", grpUpload);
    s.label->setGeometry(10, 6 + i * 24, 220, 20);
    s.bar = new QProgressBar(grpUpload);
    s.bar->setGeometry(236, 8 + i * 24, 340, 16);
    s.bar->setRange(0, 100);
    s.bar->setValue(0);
  }
  btnCancelUploads = new QPushButton("全部取消", grpUpload);
  btnCancelUploads->setGeometry(596, 28, 86, 26);
  grpUpload->hide();

  auto button = [this](const char* text, int x) {
    auto* b = new QPushButton(text, this);
    b->setGeometry(x, 562, 58, 26);
    return b;
  };
  btnNew = button("新建", 10);
  btnOpen = button("打开", 72);
  btnSave = button("保存", 134);
  btnSaveAs = button("另存为", 196);
  btnAdd = button("增加", 258);
  btnChange = button("修改", 320);
  btnDelete = button("删除", 382);
  btnUpload = button("上传文件", 444);
  btnURL = button("生成URL", 506);
  btnPublish = button("发布", 568);
  btnCancel = button("取消", 640);

  connect(btnNew, &QPushButton::clicked, this, [this] { New(); });
  connect(btnOpen, &QPushButton::clicked, this, [this] {
    const auto file = chooser_.OpenFile("打开", "Morvex视频发布文件(*.emp)|*.emp", "");
    if (file && !LoadFromFile(*file)) host_.MessageBox("打开发布文件失败", MessageIcon::Error);
  });
  connect(btnSaveAs, &QPushButton::clicked, this, [this] {
    const auto file = chooser_.SaveFile("另存为", "Morvex视频发布文件(*.emp)|*.emp",
                                        TContentMgrControl::ProgramSubfolder("Template"));
    if (file) SaveToFile(*file);
  });
  connect(btnSave, &QPushButton::clicked, this, [this] {
    if (!FFileName.empty()) {
      SaveToFile(FFileName);
      return;
    }
    // Without a file name, saving becomes "save as", and a successful SaveToFile sets the name for
    // the next time.
    btnSaveAs->click();
  });
  connect(btnAdd, &QPushButton::clicked, this, [this] { AddClick(); });
  connect(btnChange, &QPushButton::clicked, this, [this] { ChangeClick(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { DeleteClick(); });
  connect(lsvMovies, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { ShowRow(lsvMovies->indexOfTopLevelItem(item)); });
  connect(btnFile, &QPushButton::clicked, this, [this] {
    const auto file = chooser_.OpenFile("文件路径", "*.rm|*.rm|*.mpg|*.mpg|*.*|*.*", "");
    if (file) edtMovieFileName->setText(Q(*file));
  });
  connect(btnTypes, &QPushButton::clicked, this, [this] { TypeButtonClick(); });
  connect(btnUpload, &QPushButton::clicked, this, [this] { UploadMovies(); });
  connect(btnURL, &QPushButton::clicked, this, [this] { RequestMovieURLs(); });
  connect(btnPublish, &QPushButton::clicked, this, [this] { PublishMovies(); });
  connect(btnCancelUploads, &QPushButton::clicked, this, [this] { CancelAllUploads(); });
  // Goes through done, so the questions about unsaved changes and running uploads are asked here
  // too.
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

  AskSaveChanges = [this] {
    return StandardAnswer(ShowMessageBox(this, "视频发布文件已修改，是否保存？", "视频内容发布",
                                         MB_YESNOCANCEL | MB_ICONQUESTION));
  };
  AskCancelUploads = [this] {
    return ShowMessageBox(this, "视频正在上传，关闭窗口将取消上传，是否关闭？", "视频内容发布",
                          MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  // The place where asynchronous results come in: upload notices, URL answers and the timeout
  // timer. An empty optional tells the sink that the message was not handled here.
  sink_ = std::make_unique<publishing::TMessageSink>(
      [this](plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
        if (msg == publishing::UploadProgressMessage) return OnUploadNotice(w, l);
        if (msg == publishing::VideoShareNotifyMessage) {
          OnShareNotice(w);
          return 0;
        }
        if (msg == plat::WM_TIMER && w == kShareTimer) {
          CheckShareTimeouts();
          return 0;
        }
        return std::nullopt;
      });
  // Comes last because it clears and fills the widgets created above, and takes the first saved
  // image.
  New();
}

// Repeats part of the cleanup of done, which does not run when the window is destroyed without
// being closed. Neither the timer nor the uploader may keep using the sink's window after this.
TfrmMoviePub::~TfrmMoviePub() {
  plat::KillTimer(sink_->Window(), kShareTimer);
  uploader_.ClearNotifyWnd(sink_->Window());
}

// The pointers stay owned by FMovies and are valid only until their video is deleted or the
// document is replaced.
std::vector<TMovieItem*> TfrmMoviePub::Movies() const {
  std::vector<TMovieItem*> out;
  for (const auto& m : FMovies) out.push_back(m.get());
  return out;
}

// Copies the stored videos and publish info. Values still in the edit fields are not included, so
// callers that need the present publish info call ReadPublishInfo first.
publishing::TMovieDocument TfrmMoviePub::Document() const {
  publishing::TMovieDocument doc;
  doc.info = FPublishInfo;
  for (const auto& m : FMovies) doc.movies.push_back(*m);
  return doc;
}

// Compares encoded texts instead of keeping a flag, so a change that is undone by hand counts as
// unmodified. Text in the video form counts only after it was added or applied to a video. A
// document that cannot be encoded is reported as modified.
bool TfrmMoviePub::Modified() {
  ReadPublishInfo();
  std::string text, error;
  if (!publishing::EncodeMovieFile(Document(), text, error)) return true;
  return text != savedImage_;
}

void TfrmMoviePub::New() {
  FFileName.clear();
  FMovies.clear();
  lsvMovies->clear();
  // Its entries point to videos destroyed just above.
  asked_.clear();
  FPublishInfo = {};
  edtMovieTitle->clear();
  edtMovieFileName->clear();
  edtMovieURL->clear();
  edtDirector->clear();
  edtLeadingActor->clear();
  edtBackground->clear();
  edtLocation->clear();
  edtDecription->clear();
  cbxMovieStatus->setCurrentIndex(0);
  lsvTypes->clear();
  ShowPublishInfo();
  std::string error;
  // Taken after the fields show the defaults, so a fresh document does not count as modified.
  publishing::EncodeMovieFile(Document(), savedImage_, error);
}

void TfrmMoviePub::ShowPublishInfo() {
  const publishing::TMoviePublishInfo& i = FPublishInfo;
  edtCPServURL->setText(Q(i.CPServURL));
  edtURLPort->setText(QString::number(i.CPServURLPort));
  edtCPUserName->setText(Q(i.CPUserName));
  edtCPPassword->setText(Q(i.CPPassword));
  edtProvider->setText(Q(i.ProviderID));
  edtPubUserName->setText(Q(i.PubUserName));
  edtPubPassword->setText(Q(i.PubPassword));
}

void TfrmMoviePub::ReadPublishInfo() {
  publishing::TMoviePublishInfo& i = FPublishInfo;
  i.CPServURL = S(edtCPServURL->text());
  i.CPServURLPort = publishing::ParseMoviePort(S(edtURLPort->text()));
  i.CPUserName = S(edtCPUserName->text());
  i.CPPassword = S(edtCPPassword->text());
  i.ProviderID = S(edtProvider->text());
  i.PubUserName = S(edtPubUserName->text());
  i.PubPassword = S(edtPubPassword->text());
}

// Overwrites only what the form shows; the video's task id and transfer state are kept.
void TfrmMoviePub::ReadMovieFields(Movie& m) {
  m.MovieName = S(edtMovieTitle->text());
  m.MovieFileName = S(edtMovieFileName->text());
  m.MovieURL = S(edtMovieURL->text());
  m.Director = S(edtDirector->text());
  m.LeadingActor = S(edtLeadingActor->text());
  m.Background = S(edtBackground->text());
  m.Location = S(edtLocation->text());
  m.Description = S(edtDecription->toPlainText());
  m.MovieStatus = cbxMovieStatus->currentIndex();
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < lsvTypes->topLevelItemCount(); ++i)
    rows.emplace_back(S(lsvTypes->topLevelItem(i)->text(0)), S(lsvTypes->topLevelItem(i)->text(1)));
  m.MovieTypes = publishing::JoinMovieTypes(rows);
}

// Fills the form from a row's video; a row outside the list leaves the form as it is.
void TfrmMoviePub::ShowRow(int row) {
  const Movie* m = MovieOfRow(row);
  if (!m) return;
  edtMovieTitle->setText(Q(m->MovieName));
  edtMovieFileName->setText(Q(m->MovieFileName));
  edtMovieURL->setText(Q(m->MovieURL));
  edtDirector->setText(Q(m->Director));
  edtLeadingActor->setText(Q(m->LeadingActor));
  edtBackground->setText(Q(m->Background));
  edtLocation->setText(Q(m->Location));
  edtDecription->setPlainText(Q(m->Description));
  cbxMovieStatus->setCurrentIndex(publishing::NormalMovieStatus(m->MovieStatus));
  lsvTypes->clear();
  for (const auto& [code, name] : publishing::SplitMovieTypes(m->MovieTypes))
    lsvTypes->addTopLevelItem(new QTreeWidgetItem({Q(code), Q(name)}));
}

void TfrmMoviePub::ShowMovies() {
  lsvMovies->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& m : FMovies) {
    auto* row = new QTreeWidgetItem({Q(m->MovieName), Q(publishing::MovieStatusText(m->MovieStatus))});
    // The pointer stays valid when FMovies grows, because the vector moves its unique_ptrs and not
    // the videos they own.
    row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(m.get())));
    rows.push_back(row);
  }
  lsvMovies->addTopLevelItems(rows);
  if (!FMovies.empty()) ShowRow(0);
  ShowPublishInfo();
}

// Any row index may be passed: one outside the list, such as -1, gives null.
TMovieItem* TfrmMoviePub::MovieOfRow(int row) const {
  if (row < 0 || row >= lsvMovies->topLevelItemCount()) return nullptr;
  return static_cast<Movie*>(lsvMovies->topLevelItem(row)->data(0, Qt::UserRole).value<void*>());
}

// Searches by address, since sorting out rows by title would confuse two videos of the same name.
int TfrmMoviePub::RowOf(const Movie* m) const {
  for (int i = 0; i < lsvMovies->topLevelItemCount(); ++i)
    if (MovieOfRow(i) == m) return i;
  return -1;
}

// Column 1 serves both as the status and as the progress text; a video without a row is skipped.
void TfrmMoviePub::SetRowText(const Movie* m, const std::string& text) {
  if (const int row = RowOf(m); row >= 0) lsvMovies->topLevelItem(row)->setText(1, Q(text));
}

bool TfrmMoviePub::LoadFromFile(const std::string& nativePath) {
  publishing::TMovieDocument doc;
  std::string error;
  // Read whole before anything goes: a bad file leaves the list as it was.
  if (!publishing::LoadMovieFile(nativePath, doc, error)) {
    host_.WriteLog("video publish file " + nativePath + ": " + error);
    return false;
  }
  // Clears the old videos, rows and form first, and must precede the assignments below, since it
  // also resets the file name and the publish info.
  New();
  FFileName = nativePath;
  FPublishInfo = doc.info;
  for (auto& m : doc.movies) FMovies.push_back(std::make_unique<Movie>(std::move(m)));
  ShowMovies();
  // Encoded afresh instead of taking the file's own text, so a file that is merely laid out
  // differently does not count as modified.
  publishing::EncodeMovieFile(Document(), savedImage_, error);
  return true;
}

bool TfrmMoviePub::SaveToFile(const std::string& nativePath) {
  ReadPublishInfo();
  std::string path = nativePath, error;
  // One snapshot serves both the file and the saved image, so the two describe the same content.
  const publishing::TMovieDocument doc = Document();
  if (!publishing::SaveMovieFile(path, doc, error)) {
    host_.WriteLog("saving " + path + ": " + error);
    host_.MessageBox("保存视频发布文件失败！", MessageIcon::Error);
    return false;
  }
  // Reached only after a successful write: after a failure the old name stays and the document
  // still counts as modified.
  FFileName = path;
  publishing::EncodeMovieFile(doc, savedImage_, error);
  return true;
}

void TfrmMoviePub::AddClick() {
  auto m = std::make_unique<Movie>();
  ReadMovieFields(*m);
  auto* row = new QTreeWidgetItem({Q(m->MovieName), Q(publishing::MovieStatusText(m->MovieStatus))});
  // The address is taken before the unique_ptr is moved away; the move changes the owner and not
  // the video's place in memory.
  row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(m.get())));
  FMovies.push_back(std::move(m));
  lsvMovies->addTopLevelItem(row);
}

void TfrmMoviePub::ChangeClick() {
  QTreeWidgetItem* row = lsvMovies->currentItem();
  // The current item can be unselected, and then no video is changed.
  if (!row || !row->isSelected()) return;
  Movie* m = MovieOfRow(lsvMovies->indexOfTopLevelItem(row));
  if (!m) return;
  ReadMovieFields(*m);
  row->setText(0, Q(m->MovieName));
  row->setText(1, Q(publishing::MovieStatusText(m->MovieStatus)));
}

void TfrmMoviePub::DeleteClick() {
  QTreeWidgetItem* row = lsvMovies->currentItem();
  if (!row || !row->isSelected()) return;
  Movie* m = MovieOfRow(lsvMovies->indexOfTopLevelItem(row));
  if (!m) return;
  // Its upload would report to a video that is gone.
  if (m->FTaskID != 0) {
    // Cancelled while the video still exists; the slot is freed here because OnUploadNotice
    // ignores tasks that no longer belong to a video.
    uploader_.CancelTask(m->FTaskID);
    uploader_.DeleteTask(m->FTaskID);
    FreeSlot(m->FTaskID);
  }
  // The waiting list and the row hold plain pointers to the video, so both entries go before the
  // video itself is destroyed below.
  std::erase_if(asked_, [m](const auto& a) { return a.first == m; });
  delete row;
  std::erase_if(FMovies, [m](const auto& p) { return p.get() == m; });
  // If this was the last running upload, no further notice would end the busy state, so it is
  // ended here. A URL batch needs no such step: the next timer tick runs FinishShareRequests.
  if (uploading_ &&
      std::none_of(FMovies.begin(), FMovies.end(), [](const auto& x) { return x->FTaskID != 0; })) {
    uploading_ = false;
    grpUpload->hide();
    SetBusy(false);
  }
}

void TfrmMoviePub::TypeButtonClick() {
  TfrmMovieType picker(video_, host_, this);
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < lsvTypes->topLevelItemCount(); ++i)
    rows.emplace_back(S(lsvTypes->topLevelItem(i)->text(0)), S(lsvTypes->topLevelItem(i)->text(1)));
  // Hands the picker the types already listed, so the user edits the present choice. The list is
  // rewritten only after the picker was accepted.
  picker.SetChosen(rows);
  btnTypes->setEnabled(false);
  const int result = RunModal(picker);
  btnTypes->setEnabled(true);
  if (result != QDialog::Accepted) return;
  lsvTypes->clear();
  for (const auto& [code, name] : picker.GetChosen())
    lsvTypes->addTopLevelItem(new QTreeWidgetItem({Q(code), Q(name)}));
}

// Override cursors form a stack for the whole application, and the loop empties it. One call with
// false therefore ends several calls with true, and also removes an override set elsewhere.
void TfrmMoviePub::SetBusy(bool busy) {
  btnUpload->setEnabled(!busy);
  btnURL->setEnabled(!busy);
  btnPublish->setEnabled(!busy);
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

// Resets the row that shows this task; a task that never got a row changes nothing.
void TfrmMoviePub::FreeSlot(int32_t task) {
  for (Slot& s : transfers) {
    if (s.tag != task) continue;
    s.label->setText("视频");
    s.tag = 0;
    s.bar->setValue(0);
  }
}

// Queues the videos that are not uploaded and have no task. A video that failed earlier keeps that
// status and has task 0, so another click tries it again.
void TfrmMoviePub::UploadMovies() {
  ReadPublishInfo();
  // Set before the first task is added, so that its notices already have a window to go to.
  uploader_.SetNotifyWnd(sink_->Window());
  btnUpload->setEnabled(false);
  btnURL->setEnabled(false);
  btnPublish->setEnabled(false);
  bool queued = false;
  for (auto& m : FMovies) {
    if (m->MovieStatus != publishing::kMovieNotUploaded || m->FTaskID != 0) continue;
    const std::string destination = publishing::MovieDestination(FPublishInfo.CPServURL, m->MovieFileName);
    host_.WriteLog("Upload File src " + m->MovieFileName + " dest : " + destination +
                   "user :" + FPublishInfo.CPUserName);
    // Only a regular file: opening a pipe or a device would hang the uploader.
    struct stat st {};
    std::string native, local, url, user, password;
    // The conditions run from left to right: the native path is needed for stat, and the GBK texts
    // filled here are what AddUploadTask receives. One failure marks this video as failed and the
    // loop goes on with the next.
    if (!publishing::NativePathOf(m->MovieFileName, native) ||
        ::stat(native.c_str(), &st) != 0 ||  // native path
        !S_ISREG(st.st_mode) || !plat::Utf8ToGbk(m->MovieFileName, local) ||
        !plat::Utf8ToGbk(destination, url) || !plat::Utf8ToGbk(FPublishInfo.CPUserName, user) ||
        !plat::Utf8ToGbk(FPublishInfo.CPPassword, password)) {
      m->FTransferState = kTransferFailed;
      SetRowText(m.get(), "上传失败原因:打开本地文件失败");
      continue;
    }
    m->FTransferState = 0;
    m->FTaskID = uploader_.AddUploadTask(local, url, user, password);
    // Task id 0 means that the uploader did not take the file; elsewhere in this class it stands
    // for "no upload running".
    if (m->FTaskID == 0) {
      m->FTransferState = kTransferFailed;
      SetRowText(m.get(), "上传失败");
      continue;
    }
    queued = true;
  }
  // The buttons stay disabled after this return; the final notice of the last task, or a cancel,
  // enables them again.
  if (queued) {
    uploading_ = true;
    grpUpload->show();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    return;
  }
  // Nothing was queued and nothing runs from before, so no notice will come to enable the buttons.
  if (!uploading_) {
    btnUpload->setEnabled(true);
    btnURL->setEnabled(true);
    btnPublish->setEnabled(true);
    host_.MessageBox("上传文件完成", MessageIcon::Information, publishing::kNoticeCaption);
  }
}

plat::LRESULT TfrmMoviePub::OnUploadNotice(plat::WPARAM w, plat::LPARAM l) {
  const publishing::TUploadNotice n = publishing::TUploadNotice::Decode(w, l);
  // Whether the task is over comes from the uploader and not from the state alone, since a failed
  // try may be followed by another.
  const bool final = uploader_.LastFinal();
  const auto found =
      std::find_if(FMovies.begin(), FMovies.end(), [&](const auto& m) { return m->FTaskID == n.task; });
  // Notices of tasks that were cancelled or whose video was deleted find no owner and are dropped.
  if (found == FMovies.end()) return 0;
  Movie* m = found->get();
  std::string text = publishing::PublishItemStateText(n.state).value_or(std::string());
  // The notice's value depends on its state: here it is an error code, while during an upload it
  // is a percentage.
  if (n.state == publishing::kItemUploadFailed)
    text += "原因:" + publishing::UploadErrorText(static_cast<uint8_t>(n.value)).value_or(std::string());
  SetRowText(m, text);
  m->FTransferState = n.state;
  if (n.state == publishing::kItemUploading) {
    // Takes the slot already tagged with this task, or else the first free one. With three slots
    // in use a fourth upload runs without a bar, and gets one at a later progress notice once a
    // slot is free.
    Slot* slot = nullptr;
    for (Slot& s : transfers)
      if (s.tag == n.task) slot = &s;
    if (!slot) {
      for (Slot& s : transfers) {
        if (s.tag == 0) {
          slot = &s;
          slot->tag = n.task;
          slot->label->setText(Q("视频:" + m->MovieName));
          break;
        }
      }
    }
    if (slot) slot->bar->setValue(static_cast<int>(std::clamp<int64_t>(n.value, 0, 100)));
  }
  // After a failure that is not final the task id is kept, so the notices of the next try still
  // find the video.
  if (!final) return 0;
  // The uploader lets the task go: done, cancelled, or failed for the last time.
  FreeSlot(n.task);
  if (n.state == publishing::kItemUploaded) m->MovieStatus = publishing::kMovieUploaded;
  m->FTaskID = 0;
  // Checked after the id above is cleared, or this video would itself count as running. With two
  // uploads, the first final notice leaves one id set and the second one ends the batch.
  if (uploading_ &&
      std::none_of(FMovies.begin(), FMovies.end(), [](const auto& x) { return x->FTaskID != 0; })) {
    uploading_ = false;
    grpUpload->hide();
    SetBusy(false);
    host_.MessageBox("上传文件完成", MessageIcon::Information, publishing::kNoticeCaption);
  }
  return 0;
}

// Ends the uploads without a completion message. Clearing the ids makes OnUploadNotice drop late
// notices, and each cancelled row shows its stored status again instead of the progress.
void TfrmMoviePub::CancelAllUploads() {
  for (auto& m : FMovies) {
    if (m->FTaskID == 0) continue;
    uploader_.CancelTask(m->FTaskID);
    uploader_.DeleteTask(m->FTaskID);
    FreeSlot(m->FTaskID);
    m->FTaskID = 0;
    m->FTransferState = 0;
    SetRowText(m.get(), publishing::MovieStatusText(m->MovieStatus));
  }
  uploading_ = false;
  grpUpload->hide();
  SetBusy(false);
}

// Starts one batch for the uploaded videos and returns true once at least one request is accepted.
// While the batch runs, FTransferState 1 means waiting and 2 means failed; answers arrive in
// OnShareNotice.
bool TfrmMoviePub::RequestMovieURLs() {
  ReadPublishInfo();
  SetBusy(true);
  const std::string host = publishing::ShareHost(FPublishInfo.CPServURL);
  if (video_.InitVideoShare(host, FPublishInfo.CPServURLPort, sink_->Window()) != 0) {
    host_.WriteLog("the video share did not start for " + host);
    SetBusy(false);
    return false;
  }
  bool accepted = false;
  asked_.clear();
  // One start time is shared by the whole batch, read before the requests are added.
  const uint64_t now = plat::GetTickCount64();
  for (auto& m : FMovies) {
    if (m->MovieStatus != publishing::kMovieUploaded) continue;
    std::string name;
    // The name is sent in GBK; a name that cannot be converted fails here and is never added to
    // the share.
    if (!plat::Utf8ToGbk(publishing::ShareName(FPublishInfo.CPServURL, m->MovieFileName), name) ||
        video_.AddVideoShare(name) != 0) {
      m->FTransferState = 2;
      SetRowText(m.get(), "获取URL失败");
      continue;
    }
    m->FTransferState = 1;
    SetRowText(m.get(), "正在获取URL...");
    asked_.emplace_back(m.get(), now);
    accepted = true;
  }
  // With no request accepted there is no answer or timeout to wait for, so the share and the busy
  // state end at once.
  if (!accepted) {
    video_.TerminateVideoShare();
    SetBusy(false);
    return false;
  }
  requesting_ = true;
  // Ticks once a second, so a timeout is noticed up to about a second after it is due.
  plat::SetTimer(sink_->Window(), kShareTimer, 1000, nullptr);
  return true;
}

// A w of 0 says that answers can be fetched; another value is a failure code for the whole
// connection.
void TfrmMoviePub::OnShareNotice(plat::WPARAM w) {
  if (!requesting_) {
    video_.TakeShareAnswers();  // late answers of a finished batch
    return;
  }
  if (w != 0) {
    // The connection failed: every video still waiting has failed with it.
    const std::string reason = ShareFailure(static_cast<int32_t>(w));
    for (auto& m : FMovies) {
      if (m->MovieStatus != publishing::kMovieUploaded || m->FTransferState != 1) continue;
      m->FTransferState = 2;
      SetRowText(m.get(), "获取URL失败:" + reason);
    }
    asked_.clear();
    // The batch is closed before the message box below, so a notice or tick delivered while the
    // box is open finds nothing to finish.
    requesting_ = false;
    plat::KillTimer(sink_->Window(), kShareTimer);
    SetBusy(false);
    video_.TerminateVideoShare();
    host_.MessageBox("获取影片URL失败:" + reason, MessageIcon::Error);
    return;
  }
  for (const publishing::TShareAnswer& answer : video_.TakeShareAnswers()) {
    std::string answered;
    // An answer is matched by its name alone, so an unreadable name fits no video, and the one
    // concerned waits until it times out.
    if (!plat::GbkToUtf8(answer.name, answered)) continue;
    answered = Trimmed(answered);
    // The first video still waiting under that name: two videos of one name each get one.
    const auto waiting = std::find_if(FMovies.begin(), FMovies.end(), [&](const auto& m) {
      // An answered video leaves this condition, either through its new status or through state 2.
      // Of two waiting videos named "a", the first answer therefore goes to the first and the next
      // answer to the second.
      return m->MovieStatus == publishing::kMovieUploaded && m->FTransferState == 1 &&
             Trimmed(publishing::ShareName(FPublishInfo.CPServURL, m->MovieFileName)) == answered;
    });
    if (waiting == FMovies.end()) continue;
    Movie* m = waiting->get();
    std::erase_if(asked_, [m](const auto& a) { return a.first == m; });
    const std::string failure = ShareFailure(answer.code);
    if (!failure.empty()) {
      m->FTransferState = 2;
      SetRowText(m, "获取URL失败:" + failure);
      continue;
    }
    std::string url;
    // A URL that is not valid GBK is kept with its bytes unchanged instead of being dropped.
    if (!plat::GbkToUtf8(answer.url, url)) url = answer.url;
    m->MovieURL = Trimmed(url);
    m->FTransferState = 0;
    // The new status takes the video out of the URL batch and makes it ready for PublishMovies.
    m->MovieStatus = publishing::kMovieHasURL;
    SetRowText(m, "获取到URL");
  }
  FinishShareRequests();
}

// Runs on the timer. A waiting video is failed once its own entry is old enough; one without an
// entry in asked_ is failed at once, so it cannot hold up the batch.
void TfrmMoviePub::CheckShareTimeouts() {
  if (!requesting_) return;
  const uint64_t now = plat::GetTickCount64();
  for (auto& m : FMovies) {
    if (m->MovieStatus != publishing::kMovieUploaded || m->FTransferState != 1) continue;
    const auto a =
        std::find_if(asked_.begin(), asked_.end(), [&](const auto& x) { return x.first == m.get(); });
    if (a != asked_.end() && now - a->second < kShareWaitMs) continue;
    m->FTransferState = 2;
    SetRowText(m.get(), "获取URL失败:获取超时");
    if (a != asked_.end()) asked_.erase(a);
  }
  FinishShareRequests();
}

// Called after answers and after timer ticks, and does nothing while a video still waits. Success
// moves a video to another status, so those still marked uploaded are the failures: of three
// requests with two URLs received, one is counted.
void TfrmMoviePub::FinishShareRequests() {
  int failed = 0;
  for (const auto& m : FMovies) {
    if (m->MovieStatus != publishing::kMovieUploaded) continue;
    if (m->FTransferState == 1) return;  // still waiting
    ++failed;
  }
  requesting_ = false;
  plat::KillTimer(sink_->Window(), kShareTimer);
  SetBusy(false);
  video_.TerminateVideoShare();
  if (failed == 0)
    host_.MessageBox("获取影片URL完成", MessageIcon::Information);
  else
    host_.MessageBox("获取影片URL完成,但其中" + std::to_string(failed) + "个获取错误", MessageIcon::Error);
}

// Checks the provider, the user and the texts first, then asks for the passport, and only then
// sends. A refusal at one of these points leaves the videos' statuses unchanged.
bool TfrmMoviePub::PublishMovies() {
  ReadPublishInfo();
  int32_t provider = 0;
  // A text that is not a number and a plain 0 are both treated as a missing provider id.
  if (!publishing::ParseInt32(FPublishInfo.ProviderID, provider)) provider = 0;
  if (provider == 0) {
    host_.MessageBox("内容提供商ID不正确", MessageIcon::Error, publishing::kErrorCaption);
    return false;
  }
  const std::string user = Trimmed(FPublishInfo.PubUserName);
  if (user.empty()) {
    host_.MessageBox("上传用户名不正确", MessageIcon::Error, publishing::kErrorCaption);
    return false;
  }
  // Only videos that have a URL and are not yet published take part; the others are passed over
  // without a message.
  std::vector<Movie*> batch;
  for (auto& m : FMovies)
    if (m->MovieStatus == publishing::kMovieHasURL) batch.push_back(m.get());
  // A text the batch has no room for would fail all of it unexplained: said before sending.
  for (const Movie* m : batch) {
    if (const auto problem = publishing::MovieBatchProblem(*m, FPublishInfo.PubUserName)) {
      host_.MessageBox(*problem, MessageIcon::Error, publishing::kErrorCaption);
      return false;
    }
  }
  std::string userGbk, passwordGbk;
  int32_t passport = 0;
  // The passport is requested with GBK texts, and only a result of 1 grants it; a name or password
  // that cannot be converted ends in the same message.
  if (!plat::Utf8ToGbk(user, userGbk) || !plat::Utf8ToGbk(FPublishInfo.PubPassword, passwordGbk) ||
      host_.GetUploadPassport(provider, -1, userGbk, passwordGbk, passport) != 1) {
    host_.MessageBox("用户没有上转视频的权限", MessageIcon::Error, publishing::kErrorCaption);
    return false;
  }
  SetBusy(true);
  // The batch is opened, filled video by video and submitted once, so the one result below applies
  // to all its videos.
  video_.BeginWriteMovieURL();
  for (Movie* m : batch) {
    SetRowText(m, "发布到服务器...");
    std::array<std::string, 10> texts;
    const auto utf8 = publishing::MovieBatchTexts(*m, provider, FPublishInfo.PubUserName);
    for (size_t i = 0; i < texts.size(); ++i) plat::Utf8ToGbk(utf8[i], texts[i]);  // checked above
    video_.AddMovieURLToBuf(texts);
  }
  const bool published = video_.SubmitWriteMovieURL(passport) == 1;
  for (Movie* m : batch) {
    SetRowText(m, published ? "发布成功" : "发布失败");
    // After a failure the status remains "has URL", so the next attempt includes the same videos.
    if (published) m->MovieStatus = publishing::kMoviePublished;
  }
  SetBusy(false);
  host_.MessageBox(published ? "发布视频内容到服务器成功" : "发布视频内容到服务器失败",
                   published ? MessageIcon::Information : MessageIcon::Error,
                   published ? publishing::kNoticeCaption : publishing::kErrorCaption);
  return published;
}

// Each early return skips the base class's done and so keeps the window open. Unsaved changes are
// dealt with first, running uploads second, and the connections are shut down only when closing is
// certain.
void TfrmMoviePub::done(int result) {
  if (Modified()) {
    switch (AskSaveChanges()) {
      case QMessageBox::Yes:
        if (FFileName.empty()) {
          const auto file = chooser_.SaveFile("另存为", "Morvex视频发布文件(*.emp)|*.emp",
                                              TContentMgrControl::ProgramSubfolder("Template"));
          // A cancelled file dialog or a failed save keeps the window open, so the changes are not
          // lost.
          if (!file || !SaveToFile(*file)) return;
        } else if (!SaveToFile(FFileName)) {
          return;
        }
        break;
      case QMessageBox::No:
        break;
      default:
        return;
    }
  }
  if (uploading_) {
    if (!AskCancelUploads()) return;
    CancelAllUploads();
  }
  plat::KillTimer(sink_->Window(), kShareTimer);
  // Cleared so that a URL notice still on its way is only emptied by OnShareNotice and no longer
  // touches the videos.
  requesting_ = false;
  video_.TerminateVideoShare();
  uploader_.ClearNotifyWnd(sink_->Window());
  // The wait cursor belongs to the application and would otherwise remain after this window has
  // closed.
  SetBusy(false);
  TPublishDialogFrame::done(result);
}
