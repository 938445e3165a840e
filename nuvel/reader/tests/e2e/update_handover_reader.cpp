// A reader that does nothing but its update check: it fetches the description at argv[1],
// downloads what changed and hands it over to the applier, then ends. Run as the program
// folder's "Nuvel", so that the applier waits for it as for the reader.
#include <QApplication>
#include <thread>

#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/reader_update.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  TFastDown hand(true), modules(true);
  hand.InitDownloader();
  modules.InitDownloader();
  const std::string prog = plat::GetProgramDir();
  TShakeHandConfig local, server;
  local.LoadFromFile(prog + "updFileTmp\\UpdVer10.ini");
  TReaderUpdate::Setup s;
  s.programDir = prog;
  s.local = &local;
  s.server = &server;
  s.moduleChannel = &modules;
  s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  TReaderUpdate update(std::move(s));
  std::atomic<bool> fetched{false};
  std::thread fetch([&] {
    update.GetShakeHandConfigFile(hand, argv[1]);
    fetched = true;
  });
  while (!fetched) TReaderUpdate::PumpingSleep(10);
  fetch.join();
  const TReaderUpdate::Result result = update.Update(false);
  return result == TReaderUpdate::Result::HandedOver ? 0 : 10 + static_cast<int>(result);
}
