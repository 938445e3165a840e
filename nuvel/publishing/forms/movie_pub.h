#pragma once
// The video publish editor: a list of videos with their data, uploaded to the content server,
// given public URLs by the video share, and published with their types to the advert server;
// kept in a video publish file (*.emp).
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nuvel/publishing/forms/file_chooser.h"
#include "nuvel/publishing/forms/publish_frame.h"
#include "nuvel/publishing/message_sink.h"
#include "nuvel/publishing/movie_publish.h"
#include "nuvel/publishing/publish_host.h"
#include "nuvel/publishing/uploader.h"
#include "nuvel/publishing/video_host.h"

class TfrmMovieType;

class TfrmMoviePub : public TPublishDialogFrame {
 public:
  TfrmMoviePub(publishing::TPublishHost& host, publishing::TVideoHost& video, publishing::TUploader& uploader,
               TFileChooser& chooser, QWidget* parent = nullptr);
  ~TfrmMoviePub() override;

  void New();
  // False (the list as it was) when the file is missing or not a video publish file.
  bool LoadFromFile(const std::string& nativePath);
  // False, with the message said, when nothing could be written.
  bool SaveToFile(const std::string& nativePath);
  void UploadMovies();
  bool RequestMovieURLs();
  bool PublishMovies();
  void CancelAllUploads();
  // URL requests still unanswered after 60 s fail as timed out (a timer calls this each second).
  void CheckShareTimeouts();
  // True when what would be saved differs from what was loaded or saved last.
  bool Modified();

  // The row commands ("增加", "修改", "删除", double click).
  void AddClick();
  void ChangeClick();
  void DeleteClick();
  void ShowRow(int row);
  void TypeButtonClick();

  plat::HWND NoticeWindow() const { return sink_->Window(); }
  const std::string& FileName() const { return FFileName; }
  std::vector<publishing::TMovieItem*> Movies() const;

  // How a modal window runs (tests drive it themselves).
  std::function<int(QDialog&)> RunModal = [](QDialog& d) { return d.exec(); };
  // Before closing: save changes (QMessageBox::Yes, No or Cancel), and cancel running uploads
  // (true) or stay open (false).
  std::function<int()> AskSaveChanges;
  std::function<bool()> AskCancelUploads;

  static constexpr uint64_t kShareWaitMs = 60000;

  QLineEdit *edtCPServURL, *edtURLPort, *edtCPUserName, *edtCPPassword, *edtProvider, *edtPubUserName,
      *edtPubPassword;
  QLineEdit *edtMovieTitle, *edtMovieFileName, *edtMovieURL, *edtDirector, *edtLeadingActor, *edtBackground,
      *edtLocation;
  QPlainTextEdit* edtDecription;
  QComboBox* cbxMovieStatus;
  QTreeWidget* lsvTypes;
  QTreeWidget* lsvMovies;
  QPushButton *btnNew, *btnOpen, *btnSave, *btnSaveAs, *btnAdd, *btnChange, *btnDelete, *btnUpload, *btnURL,
      *btnPublish, *btnCancel, *btnFile, *btnTypes, *btnCancelUploads;
  QGroupBox* grpUpload;
  struct Slot {
    QLabel* label;
    QProgressBar* bar;
    int32_t tag = 0;
  };
  std::array<Slot, 3> transfers;

  // Closing: asks to save changes and to cancel running uploads; either question can keep
  // the window open.
  void done(int result) override;

 private:
  using Movie = publishing::TMovieItem;
  plat::LRESULT OnUploadNotice(plat::WPARAM w, plat::LPARAM l);
  void OnShareNotice(plat::WPARAM w);
  void ReadPublishInfo();
  void ShowPublishInfo();
  void ReadMovieFields(Movie& m);
  void ShowMovies();
  int RowOf(const Movie* m) const;
  Movie* MovieOfRow(int row) const;
  void SetRowText(const Movie* m, const std::string& text);
  void SetBusy(bool busy);
  void FreeSlot(int32_t task);
  // The share wait ended for every video: the summary, buttons back, the share stopped.
  void FinishShareRequests();
  publishing::TMovieDocument Document() const;

  publishing::TPublishHost& host_;
  publishing::TVideoHost& video_;
  publishing::TUploader& uploader_;
  TFileChooser& chooser_;
  std::unique_ptr<publishing::TMessageSink> sink_;
  std::string FFileName;
  std::vector<std::unique_ptr<Movie>> FMovies;
  publishing::TMoviePublishInfo FPublishInfo;
  std::string savedImage_;
  bool uploading_ = false;
  bool requesting_ = false;
  // When each waiting video's URL was asked for (clock ticks), by video.
  std::vector<std::pair<const Movie*, uint64_t>> asked_;
};
