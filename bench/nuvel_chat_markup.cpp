// 1,000 chat lines with three emoticons and a link each, through the chat box's markup, against
// a plain QTextEdit receiving the same lines the way a Qt program writes them: a cursor at the
// end, one edit block a line, the text, each emoticon through insertImage and the link's text in
// an anchor format.
// Both boxes keep no undo history (a read-only history box has nothing to undo); the plain box
// with its undo stack on, as it comes, is shown beside. Rounds take turns at going first, and
// the median of the rounds' ratios counts. The last line is that ratio.
#include <QApplication>
#include <QDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/chat_emoticons.h"
#include "nuvel/widgets/ice_rich_edit.h"
#include "testing/median_seconds.h"

namespace {

constexpr int kLines = 1000, kRounds = 9;

// One line as its pieces: text, an emoticon (the picture's file name) or a link.
struct Piece {
  enum Kind { kText, kPicture, kLink } kind;
  QString text;   // the text; a link's shown text
  QString value;  // a picture's file name; a link's target
};

struct Line {
  QString markup;
  std::vector<Piece> pieces;
};

std::vector<Line> MakeLines() {
  std::vector<Line> lines;
  for (int i = 0; i < kLines; ++i) {
    const QString a = QString("%1.gif").arg(i % 40 + 1), b = QString("%1.gif").arg((i * 7) % 40 + 1),
                  c = QString("%1.gif").arg((i * 13) % 40 + 1), target = QString::number(i);
    Line line;
    line.markup =
        QString("第%1行 你好 <I@%2> 看看 <I@%3> 这个 <链接@%4> 好吗 <I@%5>").arg(i).arg(a, b, target, c);
    line.pieces = {{Piece::kText, QString("第%1行 你好 ").arg(i), {}},
                   {Piece::kPicture, {}, a},
                   {Piece::kText, " 看看 ", {}},
                   {Piece::kPicture, {}, b},
                   {Piece::kText, " 这个 ", {}},
                   {Piece::kLink, "链接", target},
                   {Piece::kText, " 好吗 ", {}},
                   {Piece::kPicture, {}, c}};
    lines.push_back(std::move(line));
  }
  return lines;
}

// What a Qt program without the chat box writes: one cursor kept at the end, a paragraph and
// one edit a line, the pictures by their files' paths (the document loads and keeps each once).
class PlainChatBox {
 public:
  PlainChatBox(const QString& folder, bool undo) : folder_(folder), cursor_(edit_.document()) {
    edit_.setReadOnly(true);
    edit_.setUndoRedoEnabled(undo);
    edit_.resize(400, 300);
    text_.setFontPointSize(10);
    text_.setForeground(Qt::black);
    link_ = text_;
    link_.setAnchor(true);
    link_.setFontUnderline(true);
    link_.setForeground(QColor(0, 0, 255));
  }

  void Add(const Line& line) {
    cursor_.movePosition(QTextCursor::End);
    cursor_.beginEditBlock();  // one change of the document a line, as the chat box makes it
    if (!edit_.document()->isEmpty()) cursor_.insertBlock();
    for (const auto& piece : line.pieces) {
      switch (piece.kind) {
        case Piece::kText:
          cursor_.insertText(piece.text, text_);
          break;
        case Piece::kPicture: {
          QTextImageFormat picture;
          picture.setName(folder_.filePath(piece.value));
          cursor_.insertImage(picture);
          break;
        }
        case Piece::kLink:
          link_.setAnchorHref(piece.value);
          cursor_.insertText(piece.text, link_);
          break;
      }
    }
    cursor_.endEditBlock();
  }

  QTextEdit& Edit() { return edit_; }

 private:
  QDir folder_;
  QTextEdit edit_;
  QTextCursor cursor_;
  QTextCharFormat text_, link_;
};

// The chat history box as the chat windows have it.
struct MarkupChatBox {
  explicit MarkupChatBox(const QString& folder) {
    edit.setReadOnly(true);
    edit.FileSearchPath = folder;
    edit.resize(400, 300);
  }
  void Add(const Line& line) { edit.AddMarkupText(line.markup, 10, Qt::black); }
  TICERichEdit edit;
};

template <typename Box>
double FillSeconds(Box& box, const std::vector<Line>& lines) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& line : lines) box.Add(line);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double MarkupSeconds(const QString& folder, const std::vector<Line>& lines) {
  MarkupChatBox box(folder);
  return FillSeconds(box, lines);
}

double PlainSeconds(const QString& folder, const std::vector<Line>& lines, bool undo) {
  PlainChatBox box(folder, undo);
  return FillSeconds(box, lines);
}

// Both boxes hold the same characters (a picture is one object character) and pictures.
bool SameContent(const QString& folder, const std::vector<Line>& lines) {
  MarkupChatBox markup(folder);
  PlainChatBox plain(folder, false);
  FillSeconds(markup, lines);
  FillSeconds(plain, lines);
  const QString a = markup.edit.document()->toPlainText(), b = plain.Edit().document()->toPlainText();
  if (a != b) {
    std::fprintf(stderr, "the boxes differ:\n%s\n%s\n", qPrintable(a.left(200)), qPrintable(b.left(200)));
    return false;
  }
  if (!plain.Edit().document()->resource(QTextDocument::ImageResource, folder + "/1.gif").isValid()) {
    std::fprintf(stderr, "the plain box could not load the emoticons\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ChatBench bench(argc, argv);
  const QString folder = bench.Folder();
  const std::vector<Line> lines = MakeLines();
  if (!SameContent(folder, lines)) return 1;
  std::vector<double> markup, plain, plainUndo, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double m = 0, p = 0;
    if (round % 2) p = PlainSeconds(folder, lines, false);
    m = MarkupSeconds(folder, lines);
    if (round % 2 == 0) p = PlainSeconds(folder, lines, false);
    markup.push_back(m);
    plain.push_back(p);
    ratios.push_back(m / p);
    plainUndo.push_back(PlainSeconds(folder, lines, true));
  }
  using morvex::test::Median;
  std::printf("medians of %d rounds for %d lines: markup %.1f ms, plain QTextEdit through a cursor %.1f ms\n",
              kRounds, kLines, Median(markup) * 1e3, Median(plain) * 1e3);
  std::printf("plain QTextEdit with its undo stack on: %.1f ms (markup vs it: %.2f)\n",
              Median(plainUndo) * 1e3, Median(markup) / Median(plainUndo));
  std::printf("1000 markup lines vs a plain QTextEdit through QTextCursor: %.2f\n", Median(ratios));
  return 0;
}
