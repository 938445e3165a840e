/*
 * Constants by which COM hosts find the control and call its members, along with the play states
 * and media kinds used inside the player. The only logic is one range test on the kind.
 */
#pragma once
// Identity of the player control: class, type library and interface ids, dispatch ids, states.
#include <cstdint>

#include "platform/com.h"

namespace wavelumen {

// Being inline, these ids are one object for the whole program, however many sources include the
// header.
inline const plat::CLSID CLSID_Wavelumen = plat::MakeGuid("{E4F6D76C-1EFA-47A3-B8BA-13D095A8784E}");
inline const plat::CLSID CLSID_WavelumenPropPage = plat::MakeGuid("{351A1E79-1C79-4618-A52A-85AFFE63BA5F}");
inline const plat::GUID LIBID_WAVELUMENLib = plat::MakeGuid("{F1E4B2A0-E20D-4358-8A79-A060CABE3368}");
inline const plat::IID DIID__DWavelumen = plat::MakeGuid("{AE6CBB51-100B-4669-917D-705AF91F5DC7}");
inline const plat::IID DIID__DWavelumenEvents = plat::MakeGuid("{FC207F05-D495-44C0-8ABB-A22B3D774672}");

inline constexpr const char* kControlProgId = "WAVELUMEN.WavelumenCtrl.1";
inline constexpr const char* kPropPageProgId = "WAVELUMEN.WavelumenPropPage.1";
inline constexpr const char* kControlName = "Wavelumen Control";
inline constexpr const char* kPropPageName = "Wavelumen Property Page";
inline constexpr const char* kTypeLibHelp = "Wavelumen ActiveX Control module";
inline constexpr uint32_t kMiscStatus = 131473;
inline constexpr uint32_t kPersistVersion = 0x10000;
inline constexpr std::size_t kMaxUrlBytes = 2048;

// COM clients may bind to these numbers ahead of time, so a member keeps its value and a new one
// takes an unused number.
enum DispId : plat::DISPID {
  DISPID_AutoStart = 1,
  DISPID_VideoMode = 2,
  DISPID_Mute = 3,
  DISPID_ShowInfoControl = 4,
  DISPID_ShowPlayControl = 5,
  DISPID_ShowProgressControl = 6,
  DISPID_URL = 7,
  DISPID_FullScreen = 8,
  DISPID_Volume = 9,
  DISPID_CurrentPos = 10,
  DISPID_PlayState = 11,
  DISPID_IfSeek = 12,
  DISPID_Play = 13,
  DISPID_Stop = 14,
  DISPID_Pause = 15,
  DISPID_GetHWND = 16,
  DISPID_GetAuthor = 17,
  DISPID_GetTitle = 18,
  DISPID_GetVersion = 19,
  DISPID_InitControl = 20,
  DISPID_UnInitControl = 21,
  DISPID_Default = 22,
  DISPID_GetFileType = 23,
  DISPID_GetDuration = 24,
  DISPID_PlayLoc = 25,
  DISPID_GetBuffering = 26,
  DISPID_GetDownRate = 27,
  DISPID_strURL = 28,
};

// Zero means paused here, so a state that is merely zero-initialized reads as kPaused, not kIdle.
enum PlayState : int32_t {
  kPaused = 0,
  kPlaying = 1,
  kStopped = 2,
  kIdle = 3,
  kBuffering = 4,
  kConnecting = 5,
};

// Media kinds: 0..4 play while downloading, 5..12 local files, 13 none.
using PlayerKind = int32_t;
inline constexpr PlayerKind kKindNone = 13;
// Both ends count: 0 and 4 give true, while -1, 5 and kKindNone (13) give false.
inline constexpr bool IsVodKind(PlayerKind kind) { return kind >= 0 && kind <= 4; }

}  // namespace wavelumen
