/*
 * Fills the table of emoticon names from a settings file or, when that is not there, from the
 * built-in list. Names are UTF-8 in the source, GBK while they pass through the profile call, and
 * QString once stored.
 */
#include "nuvel/widgets/emotion_ini.h"

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/profile.h"

const std::array<const char*, kEmoticonCount>& TEmotionIni::DefaultNames() {
  static const std::array<const char*, kEmoticonCount> names = {
      "微笑",   "眨眼", "汗",   "Hi",     "委屈", "无聊", "哭",   "发火", "大笑", "舔舌头",
      "疑问",   "晕",   "胜利", "偷笑",   "吐",   "口哨", "敲头", "惊讶", "弱",   "棒",
      "再见",   "酷",   "假面", "吹泡泡", "飞吻", "睡觉", "玫瑰", "烟仔", "努力", "受伤",
      "游戏中", "看报", "吃饭", "干杯",   "咖啡", "酒",   "电话", "静",   "晚安", "握手"};
  return names;
}

void TEmotionIni::LoadFromFile(const std::string& fileName) {
  std::string native;
  bool exists = false;
  if (plat::ResolveNativeCase(fileName, native, &exists) && exists) {
    LoadFromIni(fileName);
    return;
  }
  for (int i = 0; i < kEmoticonCount; ++i) Names[i] = QString::fromUtf8(DefaultNames()[i]);
}

void TEmotionIni::LoadFromIni(const std::string& fileName) {
  // Profile texts are GBK, as the settings files are written.
  std::string gbkPath = plat::Utf8ToGbkLossy(fileName);
  for (int i = 0; i < kEmoticonCount; ++i) {
    std::string def = plat::Utf8ToGbkLossy(DefaultNames()[i]);
    // Keys count from 1, so key "1" fills Names[0] and key "40" fills Names[39]. The default goes
    // in as GBK because the result is converted from GBK whether it came from the file or not.
    std::string value = plat::GetPrivateProfileString("Emotions", std::to_string(i + 1), def, gbkPath);
    Names[i] = QString::fromStdString(plat::GbkToUtf8Lossy(value));
  }
}

TEmotionIni& EmotionIni() {
  static TEmotionIni table;
  return table;
}
