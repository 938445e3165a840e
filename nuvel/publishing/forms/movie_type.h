#pragma once
// The video type picker: the advert server's catalogue as a tree, and the list of types chosen
// for a video.
#include <QPushButton>
#include <QTreeWidget>
#include <string>
#include <utility>
#include <vector>

#include "nuvel/publishing/forms/publish_frame.h"
#include "nuvel/publishing/movie_types.h"
#include "nuvel/publishing/publish_host.h"
#include "nuvel/publishing/video_host.h"

class TfrmMovieType : public TPublishDialogFrame {
 public:
  TfrmMovieType(publishing::TVideoHost& video, publishing::TPublishHost& host, QWidget* parent = nullptr);

  using Rows = std::vector<std::pair<std::string, std::string>>;
  void SetChosen(const Rows& rows);
  Rows GetChosen() const;
  // Loads the catalogue into the tree (once, when the window is first shown).
  void LoadTypes();
  // The chosen list takes the selected type, once.
  void lsvTypesDblClick();
  void lsvMovieTypesDblClick();

  QTreeWidget* lsvTypes;
  QTreeWidget* lsvMovieTypes;
  QPushButton* btnAdd;
  QPushButton* btnRemove;
  QPushButton* btnSave;
  QPushButton* btnCancel;

  // The largest catalogue taken from the server.
  static constexpr int kMaxTypes = 100000;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  publishing::TVideoHost& video_;
  publishing::TPublishHost& host_;
  publishing::TMovieTypeCatalogue catalogue_;
  bool loaded_ = false;
};
