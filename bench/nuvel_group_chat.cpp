// 1,000 group chat messages through the handler (event 310: prefix read, escapes undone, two
// history lines each) against inserting the same plain texts into the same kind of history
// box, both shown; and 100,000 messages into the hidden window kept within the history's cap.
#include <malloc.h>

#include <QApplication>
#include <QTextDocument>
#include <cstdio>
#include <string>
#include <vector>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/group_chat_text.h"
#include "nuvel/reader/text_chat.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"
#include "testing/median_seconds.h"

namespace {

constexpr int kMessages = 1000, kRounds = 7, kManyMessages = 100000;

// Arena bytes in use plus separately mapped blocks, in KiB.
long HeapKiB() { return static_cast<long>((mallinfo2().uordblks + mallinfo2().hblkhd) / 1024); }

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  TCoreProxy core;
  // An empty function table: the messages are dispatched into the proxy directly, with no core
  // behind it.
  core.BindFunctions(TCoreFunctions{});
  SetCoreProxy(&core);
  TTextChatEnvironment env;
  env.core = &core;
  env.MyName = [] { return std::string("alice"); };
  // Reports success with a size of zero and writes nothing to the buffer, so no tracker data
  // enters the run.
  env.tracker.QueryTrackerInfo = [](int, int, int, int, int, char*, int* size) {
    *size = 0;
    return 1;
  };
  env.tracker.QueryTrackerLiaisonAddr = [](const char*, unsigned long*, unsigned short*, unsigned long*,
                                           unsigned short*) { return 0; };
  TChatMessageHandler handler(env);
  TfrmTextChat* window = handler.TextChat();
  window->StartGroupChat("paper");

  TGroupFont font;
  font.name = plat::Utf8ToGbkLossy("宋体");
  font.size = 9;
  // Events carry the bare address of a record, so the records must outlive the last dispatch.
  // Holding them by pointer also keeps those addresses fixed when the vector grows.
  std::vector<std::unique_ptr<instant_msg_info>> records;
  std::vector<QString> plain;
  for (int i = 0; i < kMessages; ++i) {
    // Built in GBK; the ASCII parts have the same bytes there. Each text holds one '#', so the
    // escaping has work to do: message 9 ends its ASCII part with "page #1".
    const std::string text = "reader message " + std::to_string(i) + " about page #" + std::to_string(i % 8) +
                             plat::Utf8ToGbkLossy("，今天的新闻");
    auto m = std::make_unique<instant_msg_info>();
    // Thirty senders take turns: message 31 comes from "r1".
    rosterly::CopyGbkText(m->sender, sizeof m->sender, ("r" + std::to_string(i % 30)).c_str());
    // Only the text is escaped, and the font prefix goes in front afterwards. Escaping the joined
    // string would also alter any '#' in the prefix.
    m->SetText((EncodeFontPrefix(font) + EscapeHashes(text)).c_str());
    records.push_back(std::move(m));
    // The peer's text has neither prefix nor escapes and is converted to Unicode here, outside the
    // timing; the handler's side starts from the GBK record.
    plain.push_back(QString::fromStdString(plat::GbkToUtf8Lossy(text)));
  }
  long check = 0;
  const double ours = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        // Each round starts from an empty history, so rounds do not slow down as lines pile up.
        window->redtAll->clear();
        for (auto& m : records) core.DispatchPlatformEvent(kIMTextEvent, reinterpret_cast<intptr_t>(m.get()));
        return static_cast<long>(window->redtAll->document()->blockCount());
      },
      check);
  // The peer: the same kind of box, shown at the same size, so that both are laid out.
  TICERichEdit peer;
  peer.resize(window->redtAll->size());
  peer.show();
  peer.setReadOnly(true);
  // The same limits as the chat window's history, so both boxes trim alike.
  peer.SetHistoryLimit(kChatHistoryLines, kChatHistoryChars);
  QTextCharFormat format;
  format.setFont(GroupQFont(font));
  const double theirs = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        peer.clear();
        for (const QString& t : plain) {
          peer.AddLine(t, format);
          // Scrolling after each line is timed too, which makes the box bring its layout up to
          // date line by line instead of once at the end.
          peer.ScrollToEnd();
        }
        return static_cast<long>(peer.document()->blockCount());
      },
      check);

  std::printf("%d messages: handler %.1f ms, plain lines %.1f ms (check %ld)\n", kMessages, ours * 1e3,
              theirs * 1e3, check);
  // Gets the timing line out before the long hidden run starts, even when stdout is a pipe and
  // fully buffered.
  std::fflush(stdout);
  // A window nobody opened: messages gather in it while it is hidden.
  window->hide();
  // The history still holds the last timed round, so the growth is what the hidden messages add on
  // top of it.
  const long before = HeapKiB();
  // Goes round the same 1,000 records a hundred times: message 1000 sends record 0 again.
  for (int i = 0; i < kManyMessages; ++i)
    core.DispatchPlatformEvent(kIMTextEvent,
                               reinterpret_cast<intptr_t>(records[static_cast<size_t>(i % kMessages)].get()));
  const long grown = HeapKiB() - before;
  // Reopens the chat after the heap was read, so opening costs are not in the growth, while the
  // line count printed below is the one after opening.
  window->StartGroupChat("paper");
  std::printf(
      "%d more messages while hidden: %d lines shown at the opening (history cap %d), heap +%.1f MiB\n",
      kManyMessages, window->redtAll->document()->blockCount(), kChatHistoryLines, grown / 1024.0);
  std::printf("%d group messages through the handler vs inserting their plain texts: %.2f\n", kMessages,
              ours / theirs);
  // The core is a local of main, so the global pointer to it is cleared before it is destroyed.
  SetCoreProxy(nullptr);
  return 0;
}
