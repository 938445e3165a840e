#pragma once
// The emoticon picker: a borderless tool window with the first frames of the 40 emoticons
// in a grid of 10 x 4. It answers the window it was shown for with a posted
// FacePickedMessage; the receiver reads the picked index and file from the picker.
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <array>

#include "nuvel/widgets/emotion_ini.h"

inline constexpr int FacePickedMessage = 3324;
// The posted event that carries FacePickedMessage.
inline const QEvent::Type kFacePickedEvent = static_cast<QEvent::Type>(QEvent::User + FacePickedMessage);

class TfrmFace : public QWidget {
 public:
  // `folder` holds "%d.gif" and "Emotions.ini" (native, ending in '/'); empty: the program
  // folder's "Emotions/".
  explicit TfrmFace(QWidget* parent = nullptr, const QString& folder = {});
  ~TfrmFace() override;

  void ShowFor(QObject* notifyWnd);

  int FPickedIndex = -1;
  QString FPickedFile;

  // The picture control of emoticon i + 1; null when its file could not be shown.
  QLabel* Image(int i) const { return FImages[i]; }
  void ImageClick(int tag);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void LoadImages(const QString& folder);
  void DrawGrid(QPainter& painter);

  std::array<QLabel*, kEmoticonCount> FImages{};
  QPointer<QObject> FNotifyWnd;
};
