#pragma once
// The in-process server's exports: class objects of the control, registration and unloading.
#include "platform/com.h"
#include "wavelumen/export.h"

extern "C" {
WAVELUMEN_API plat::HRESULT DllGetClassObject(const plat::CLSID& clsid, const plat::IID& iid, void** object);
WAVELUMEN_API plat::HRESULT DllCanUnloadNow();
WAVELUMEN_API plat::HRESULT DllRegisterServer();
WAVELUMEN_API plat::HRESULT DllUnregisterServer();
}
