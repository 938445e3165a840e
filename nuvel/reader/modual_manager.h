#pragma once
// The program-wide mode manager: content kind, module mode and its listeners, skin folder.
#include <cstdint>
#include <string>
#include <vector>

class TModeListener {
 public:
  virtual ~TModeListener() = default;
  virtual void ModeChanged(uint8_t oldMode, uint8_t newMode) = 0;
};

class TModualManager {
 public:
  TModualManager();
  uint8_t GetContentKind() const { return contentKind_; }
  void SetContentKind(uint8_t kind) { contentKind_ = kind; }
  uint8_t GetMode() const { return mode_; }
  uint8_t GetPreviousMode() const { return previousMode_; }
  // Listeners are told in the order they registered, only when the mode changed.
  void SetMode(uint8_t mode);
  void AddModeListener(TModeListener* listener);
  void RemoveModeListener(TModeListener* listener);
  // Program folder + "skin\" + [skin] skinpath (default "Skin_1") + "\".
  const std::string& SkinFolder() const { return skinFolder_; }
  // Reads the skin folder again (the settings file may have been written since).
  void ReadSkinFolder();

 private:
  uint8_t contentKind_ = 0;
  uint8_t mode_ = 0;
  uint8_t previousMode_ = 0;
  std::vector<TModeListener*> listeners_;
  std::string skinFolder_;
};

TModualManager& ModualManager();

// One line of the reader's log for a missing piece.
void LogMissing(const char* what);
