// Memory of a chat box: 3,000 emoticon pictures (against the same number of images in a plain
// QTextEdit, each its own document resource), and 100,000 messages in a box that keeps the
// newest 5,000 within 4 M characters.
#include <malloc.h>

#include <QApplication>
#include <QTextDocument>
#include <QTextEdit>
#include <cstdio>

#include "bench/chat_emoticons.h"
#include "nuvel/widgets/ice_rich_edit.h"

namespace {
constexpr int kPictures = 3000, kMessages = 100000;
double MiB(long kib) { return kib / 1024.0; }
// Heap in use: unlike the resident size it sees what freed memory is reused for.
long HeapKiB() { return static_cast<long>((mallinfo2().uordblks + mallinfo2().hblkhd) / 1024); }
}  // namespace

int main(int argc, char** argv) {
  ChatBench bench(argc, argv);

  long before = HeapKiB();
  TICERichEdit history;
  history.setReadOnly(true);
  history.FileSearchPath = bench.Folder();
  history.SetHistoryLimit(5000, 4 << 20);
  for (int i = 0; i < kMessages; ++i)
    history.AddMarkupText(
        QString("消息 %1 from a peer, with some words to carry <I@%2.gif>").arg(i).arg(i % 40 + 1), 10,
        Qt::black);
  long capped = HeapKiB() - before;

  before = HeapKiB();
  auto* edit = new TICERichEdit;
  edit->FileSearchPath = bench.Folder();
  for (int line = 0; line < kPictures / 10; ++line) {
    QString text;
    for (int i = 0; i < 10; ++i) text += QString("<I@%1.gif>").arg((line * 10 + i) % 40 + 1);
    edit->AddMarkupText(text, 10, Qt::black);
  }
  long ours = HeapKiB() - before;
  delete edit;

  before = HeapKiB();
  auto* peer = new QTextEdit;
  QTextCursor c(peer->document());
  for (int i = 0; i < kPictures; ++i) {
    QString name = QString("pic%1").arg(i);
    QImage image(bench.Folder() + QString("%1.gif").arg(i % 40 + 1));
    peer->document()->addResource(QTextDocument::ImageResource, QUrl(name), image);
    c.insertImage(name);
    if (i % 10 == 9) c.insertBlock();
  }
  long theirs = HeapKiB() - before;
  delete peer;

  std::printf("%d emoticons: chat box +%.1f MiB (limit 32), QTextEdit resources +%.1f MiB\n", kPictures,
              MiB(ours), MiB(theirs));
  std::printf("%d messages kept to %d lines: +%.1f MiB (limit 64)\n", kMessages,
              history.document()->blockCount(), MiB(capped));
  std::printf("3000 emoticon pictures, memory vs QTextEdit image resources: %.2f\n",
              static_cast<double>(std::max(ours, 1L)) / std::max(theirs, 1L));
  return 0;
}
