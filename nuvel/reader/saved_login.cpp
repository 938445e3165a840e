/*
 * Logs in with the user name and password stored in the settings file. Both are decrypted by the
 * core, handed to its login and, once that succeeds, encrypted again and stored under the same
 * keys.
 */
#include "nuvel/reader/saved_login.h"

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/settings.h"
#include "platform/profile.h"

namespace {

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string Decrypted(TCoreProxy& core, const std::string& hex) {
  std::string out;
  // A negative result is a failure and gives an empty text; otherwise the text ends at its first
  // NUL, whatever length the core left in the buffer.
  return core.Decrypt(hex, &out) < 0 ? std::string() : std::string(out.c_str());
}

std::string Encrypted(TCoreProxy& core, const std::string& text) {
  std::string out;
  return core.Encrypt(text, &out) < 0 ? std::string() : out;
}

}  // namespace

bool LoginToServer(TCoreProxy& core, const std::string& settingsFile, int clientKind) {
  const std::string savedUser = ReadSettingsString(settingsFile, "CFGSYSTEM", "E164NAME", "");
  const std::string savedPassword = ReadSettingsString(settingsFile, "CFGSYSTEM", "PASSWORD", "");
  // Trimming serves only this blank test; the value is decrypted as it was read.
  if (Trimmed(savedUser).empty()) {
    LogMissing("the login dialog");
    return false;
  }
  const std::string user = Decrypted(core, savedUser);
  const std::string password = Decrypted(core, savedPassword);
  const int r = core.Login(user, password, clientKind);
  // Zero counts as refused too, and the stored values then stay untouched.
  if (r <= 0) {
    core.WriteLog("login with the saved credentials failed: " + std::to_string(r));
    return false;
  }
  const std::string u = Encrypted(core, user), p = Encrypted(core, password);
  plat::WritePrivateProfileString("CFGSYSTEM", "E164NAME", u.c_str(), settingsFile.c_str());
  plat::WritePrivateProfileString("CFGSYSTEM", "PASSWORD", p.c_str(), settingsFile.c_str());
  return true;
}
