#pragma once
// Status and removal reports as the engine writes them, and a host that records what the progress
// dialogs ask of the tray.
#include <cstdint>
#include <string>
#include <vector>

#include "hawser/engine_records.h"
#include "perchlight/progress_model.h"

namespace perchlight::test {

struct StatusFields {
  uint32_t task = 5;
  std::string kind = "download", name = "movie.avi", path = "/home/u/Download/movie.avi";
  int32_t rate = 2048, eta = 61, elapsed = 100, percent = 40;
  uint32_t done = 1048576, missing = 1048576;
  uint32_t peers = 0;
  uint32_t runState = hawser::status::kShowRunning;
  std::vector<uint32_t> peerAddresses;  // dotted order, a.b.c.d as 0xaabbccdd
};
std::vector<uint8_t> StatusReport(const StatusFields& f);
std::vector<uint8_t> RemovalReport(uint32_t task, const std::string& path);

struct RecordingHost : ProgressHost {
  int SendCommand(const std::vector<uint8_t>& record) override;
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) override;
  void ShellOpen(const char* verb, const std::string& path) override;
  bool ReadAutoClose() override { return autoClose; }
  void SaveAutoClose(bool ticked) override { saved.push_back(ticked); }
  bool CloseOnComplete() override { return closeOnComplete; }
  std::string OwnFolder() override { return ownFolder; }
  std::unique_ptr<ProgressView> MakeView(TaskProgress& dialog) override;

  std::vector<std::vector<uint8_t>> commands;
  std::vector<std::string> balloonTitles, balloonTexts, shell;  // titles and texts in UTF-8
  std::vector<bool> saved;
  bool autoClose = false, closeOnComplete = false, withViews = false;
  std::string ownFolder = "/opt/rivlo/";
  ProgressRegistry* registry = nullptr;  // for the views' buttons
};

}  // namespace perchlight::test
