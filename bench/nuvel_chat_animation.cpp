// CPU time of 100 animated emoticons on screen in a chat box, against 100 QLabels playing
// the same files with QMovie, over the same stretch of real time.
#include <sys/resource.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMovie>
#include <QTimer>
#include <cstdio>

#include "bench/chat_emoticons.h"
#include "nuvel/widgets/ice_rich_edit.h"

namespace {

// Only the label half reads kPictures. The chat box half spells out its 10 rows of 10, so a new
// count has to go into both.
constexpr int kPictures = 100, kSeconds = 10;

// User and system time of the whole process, so work done on other threads counts too.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The timer is armed first because exec() blocks until it fires. The result is processor time, not
// elapsed time: 10 s with the processor busy for half a second gives 0.5.
double RunFor(int seconds) {
  double cpu0 = CpuSeconds();
  QTimer::singleShot(seconds * 1000, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  return CpuSeconds() - cpu0;
}

}  // namespace

int main(int argc, char** argv) {
  ChatBench bench(argc, argv);

  double ours = 0, peer = 0;
  {
    // The block destroys the box before the labels run, so its animations add nothing to their
    // figure.
    TICERichEdit edit;
    edit.FileSearchPath = bench.Folder();
    edit.resize(10 * 30 + 40, 10 * 30 + 40);
    for (int row = 0; row < 10; ++row) {
      QString line;
      // Picture numbers wrap after 40: row 4, column 0 gives 40 % 40 + 1 = 1.
      for (int i = 0; i < 10; ++i) line += QString("<I@%1.gif> ").arg((row * 10 + i) % 40 + 1);
      edit.AddMarkupText(line, 10, Qt::black);
    }
    edit.show();
    ours = RunFor(kSeconds);
  }
  {
    QWidget window;
    auto* grid = new QGridLayout(&window);
    // setMovie() takes no ownership, so this vector keeps the movies alive while the labels play
    // them.
    std::vector<std::unique_ptr<QMovie>> movies;
    for (int i = 0; i < kPictures; ++i) {
      auto* label = new QLabel;
      movies.push_back(std::make_unique<QMovie>(bench.Folder() + QString("%1.gif").arg(i % 40 + 1)));
      label->setMovie(movies.back().get());
      movies.back()->start();
      grid->addWidget(label, i / 10, i % 10);
    }
    window.show();
    peer = RunFor(kSeconds);
  }
  std::printf("CPU over %d s: chat box %.3f s, QMovie labels %.3f s\n", kSeconds, ours, peer);
  std::printf("100 animated emoticons, CPU vs 100 QLabels with QMovie: %.2f\n", ours / peer);
  return 0;
}
