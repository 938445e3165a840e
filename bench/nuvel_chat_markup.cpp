// 1,000 chat lines with three emoticons and a link each, through the chat box's markup,
// against QTextEdit::append of the same lines as plain text.
#include <QApplication>
#include <QTextEdit>
#include <chrono>
#include <cstdio>

#include "bench/chat_emoticons.h"
#include "nuvel/widgets/ice_rich_edit.h"

namespace {

constexpr int kLines = 1000, kRuns = 7;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  ChatBench bench(argc, argv);
  std::vector<QString> marked, plain;
  for (int i = 0; i < kLines; ++i) {
    int a = i % 40 + 1, b = (i * 7) % 40 + 1, c = (i * 13) % 40 + 1;
    marked.push_back(QString("第%1行 你好 <I@%2.gif> 看看 <I@%3.gif> 这个 <链接@%4> 好吗 <I@%5.gif>")
                         .arg(i)
                         .arg(a)
                         .arg(b)
                         .arg(i)
                         .arg(c));
    plain.push_back(QString("第%1行 你好  看看  这个 链接 好吗 ").arg(i));
  }
  double best = 1e9, bestPeer = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    {
      TICERichEdit edit;  // a history box, as the chat windows have it
      edit.setReadOnly(true);
      edit.FileSearchPath = bench.Folder();
      edit.resize(400, 300);
      auto t0 = std::chrono::steady_clock::now();
      for (const auto& line : marked) edit.AddMarkupText(line, 10, Qt::black);
      best = std::min(best, Seconds(t0));
    }
    {
      QTextEdit edit;
      edit.setReadOnly(true);
      edit.resize(400, 300);
      auto t0 = std::chrono::steady_clock::now();
      for (const auto& line : plain) edit.append(line);
      bestPeer = std::min(bestPeer, Seconds(t0));
    }
  }
  std::printf("best of %d: markup %.1f ms, append %.1f ms for %d lines\n", kRuns, best * 1e3, bestPeer * 1e3,
              kLines);
  std::printf("1000 markup lines vs QTextEdit::append of plain lines: %.2f\n", best / bestPeer);
  return 0;
}
