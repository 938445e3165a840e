/*
 * Keeps the current mode for the whole program, tells listeners when it changes, and works out the
 * skin folder from the settings file. The one shared instance is made at the first call of
 * ModualManager.
 */
#include "nuvel/reader/modual_manager.h"

#include <algorithm>
#include <cstdio>

#include "nuvel/reader/settings.h"
#include "platform/files.h"

TModualManager::TModualManager() { ReadSkinFolder(); }

void TModualManager::ReadSkinFolder() {
  const std::string prog = plat::GetProgramDir();
  skinFolder_ =
      prog + "skin\\" + ReadSettingsString(prog + kSettingsFileName, "skin", "skinpath", "Skin_1") + "\\";
}

void TModualManager::SetMode(uint8_t mode) {
  uint8_t old = mode_;
  previousMode_ = mode_;
  mode_ = mode;
  if (old == mode) return;
  // A copy: a listener may register or leave while being told.
  auto listeners = listeners_;
  // The new mode is already stored, so a listener that asks GetMode gets the same value as its
  // second argument.
  for (auto* l : listeners) l->ModeChanged(old, mode);
}

void TModualManager::AddModeListener(TModeListener* listener) { listeners_.push_back(listener); }

void TModualManager::RemoveModeListener(TModeListener* listener) {
  // A listener registered twice loses both entries, and an unknown one changes nothing.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

TModualManager& ModualManager() {
  static TModualManager manager;
  return manager;
}

void LogMissing(const char* what) {
  std::fprintf(stderr, "nuvel: %s is not available in this build\n", what);
}
