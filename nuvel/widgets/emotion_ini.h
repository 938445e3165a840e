#pragma once
// The 40 emoticon names of the program: section "Emotions", keys "1" to "40" of
// "Emotions.ini", with built-in names for keys the file lacks.
#include <QString>
#include <array>
#include <string>

inline constexpr int kEmoticonCount = 40;

class TEmotionIni {
 public:
  // Entry i names emoticon i + 1. Empty until a file was loaded.
  std::array<QString, kEmoticonCount> Names;

  // Reads the file when it exists; without one, every emoticon takes its built-in name.
  void LoadFromFile(const std::string& fileName);
  // Reads the keys of an existing settings file, each with its built-in name as default.
  void LoadFromIni(const std::string& fileName);

  static const std::array<const char*, kEmoticonCount>& DefaultNames();
};

// The program's one table.
TEmotionIni& EmotionIni();
