#pragma once
// Start-up's login with the credentials the settings file keeps, until the login dialogs
// exist: without saved credentials, or when the server refuses them, the reader works offline
// (and says so in the log).
#include <string>

class TCoreProxy;

// [CFGSYSTEM] E164NAME and PASSWORD hold the core's Encrypt output of the user name and
// password. True when logged in; then both are written back freshly encrypted.
bool LoginToServer(TCoreProxy& core, const std::string& settingsFile, int clientKind);
