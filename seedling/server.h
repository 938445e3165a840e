/*
 * Declares the four entry points through which a COM host gets the class object, asks about
 * unloading and registers.
 */
#pragma once
// The exports of libSeedling.so.
#include "platform/com.h"
#include "seedling/export.h"

extern "C" {
SEEDLING_API plat::HRESULT DllGetClassObject(const plat::CLSID& clsid, const plat::IID& iid, void** object);
SEEDLING_API plat::HRESULT DllCanUnloadNow();
SEEDLING_API plat::HRESULT DllRegisterServer();
SEEDLING_API plat::HRESULT DllUnregisterServer();
}
