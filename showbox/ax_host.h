#pragma once
// The ActiveX host window of the platform: a child window of class "AtlAxWin" whose text names
// the control to create (a ProgID). The control is created from the registry, activated in
// place in the host's widget and released when the host window goes.
#include "platform/com.h"
#include "platform/message.h"

class QWidget;

namespace showbox {

inline constexpr const char* kAxHostClass = "AtlAxWin";

// Registers the host window class (once per process).
bool AtlAxWinInit();
// A host window under `parent` whose widget is a child of `parentWidget`.
plat::HWND CreateAxHost(const char* progId, plat::HWND parent, QWidget* parentWidget, int width, int height);
// The hosted control's IUnknown (one reference for the caller); E_FAIL without one.
plat::HRESULT AtlAxGetControl(plat::HWND host, plat::IUnknown** control);
// Sizes the host (and the control's widget inside) to `width` x `height`.
void MoveAxHost(plat::HWND host, int width, int height);
QWidget* AxHostWidget(plat::HWND host);

}  // namespace showbox
