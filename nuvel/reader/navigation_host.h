#pragma once
// The main window as the navigation state machine's host: its page view, prompts, message
// boxes and tray balloons, and the windows the machine opens (the navigation window and the
// past-issue pickers, through the main window's commands).
#include "nuvel/reader/state_machine.h"

class TForm1;
class QWidget;

// Set to any value, the content navigation window opens the first listed paper by itself.
inline constexpr char kOpenFirstPaperVariable[] = "NUVEL_OPEN_FIRST_PAPER";

class TFormNavigationHost : public TNavigationHost {
 public:
  explicit TFormNavigationHost(TForm1& form);
  ~TFormNavigationHost() override;

  void RegisterLocalPages() override;
  void ShowNavigationWindow(bool openedInside) override;
  TPageDisplay* PageView() override;
  void SetCurrentPart(int paper, int part) override;
  void ClearCurrentPart() override;
  bool English() const override;
  bool LoggedIn() const override;
  void ShowPrompt(const std::string& text) override;
  void OpenWaitPrompt(const std::string& text) override;
  void CloseWaitPrompt() override;
  void MessageBox(const std::string& text) override;
  void TrayBalloon(const std::string& text) override;
  void SetBusyCursor(bool busy) override;
  bool DownFileInMainThread(const std::string& url, int paper, int part) override;
  void OnNotifyDowing(int paper, int part, int kind) override;
  void ProcessMessages() override;
  void WriteLog(const std::string& text) override;
  uint8_t ContentKind() const override;
  bool ChooseHistoryDate(std::string* date) override;
  bool ChooseHistoryIssue(int paper, const std::string& title, int* issue) override;
  std::string ContentDisplayFile() override;
  std::string Today() const override;
  std::string ErrorPageFile() const override;
  void ShowPaperTitle(bool shown) override;
  void EnableReadingButtons(bool on) override;

 private:
  TForm1& form_;
  QWidget* waitPrompt_ = nullptr;
  bool busy_ = false;
};
