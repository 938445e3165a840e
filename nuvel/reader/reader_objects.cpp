#include "nuvel/reader/reader_objects.h"

#include "nuvel/reader/modual_manager.h"

bool TShakeHandConfig::LoadFromFile(const std::string&) {
  LogMissing("the update check");
  return false;
}
