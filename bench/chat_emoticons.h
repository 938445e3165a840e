#pragma once
// Emoticon files for the chat benchmarks: "1.gif" .. "n.gif", 24 x 24, a few frames each.
#include <QApplication>
#include <string>

#include "outside/picture/gif_writer.h"
#include "testing/temp_folder.h"

inline void WriteBenchEmoticons(const morvex::test::TempFolder& dir, int count) {
  for (int n = 1; n <= count; ++n) {
    TGifSpec spec{24, 24, {0xFFFFFF, 0x202020, 0xFFD83A, 0xD03030}, 0, {}};
    for (int f = 0; f < 3; ++f) {
      TGifFrameSpec frame;
      frame.width = frame.height = 24;
      frame.delayCs = 20;
      frame.transparent = 0;
      frame.disposal = 2;
      frame.indices.assign(24 * 24, 0);
      for (int y = 2; y < 22; ++y)
        for (int x = 2; x < 22; ++x)
          frame.indices[y * 24 + x] = static_cast<uint8_t>(((x + y + f + n) / 4) % 3 + 1);
      spec.frames.push_back(frame);
    }
    dir.WriteFile(std::to_string(n) + ".gif", EncodeGif(spec));
  }
}

// The Qt application of a chat benchmark (offscreen unless told otherwise) and 40 emoticons.
class ChatBench {
 public:
  ChatBench(int argc, char** argv) : argc_(argc), app_(argc_, argv) { WriteBenchEmoticons(dir_, 40); }
  QString Folder() const { return QString::fromStdString(dir_.Dir()); }

 private:
  static bool Offscreen() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
  }
  bool offscreen_ = Offscreen();  // before the application
  int argc_;
  QApplication app_;
  morvex::test::TempFolder dir_{"chatbench"};
};
