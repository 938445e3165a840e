#pragma once
// Windows messages: a queue per thread, message-only windows with a window procedure,
// SendMessage/PostMessage/PostThreadMessage, per-window timers, FindWindow (also for
// windows of other processes of the same user) and WM_COPYDATA between processes.
//
// A thread gets its queue when it first calls a message function (PeekMessage,
// GetMessage, CreateWindowEx, SetTimer, ...). SendMessage to a window of another
// thread blocks until that thread pumps (GetMessage, PeekMessage, WaitMessage,
// MsgWaitForMultipleObjects) and has run the handler; while blocked, the sender itself
// runs messages sent to it, so two threads sending to each other do not deadlock.
#include <compare>
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "platform/export.h"
#include "platform/sync.h"

namespace plat {

using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using LONG_PTR = int64_t;
using ULONG_PTR = uint64_t;
using ATOM = uint16_t;

// A window handle: slot and generation, so a handle of a destroyed window never
// reaches a newer window that reuses the slot. Passes through WPARAM/LPARAM as `value`.
struct HWND {
  uint64_t value = 0;
  constexpr HWND() = default;
  constexpr HWND(std::nullptr_t) {}
  constexpr explicit HWND(uint64_t v) : value(v) {}
  constexpr explicit operator bool() const { return value != 0; }
  friend constexpr bool operator==(HWND a, HWND b) { return a.value == b.value; }
  friend constexpr auto operator<=>(HWND a, HWND b) { return a.value <=> b.value; }
};

// Parent for message-only windows. Every window here is invisible; those made with any
// other parent can also be found with FindWindow, those under HWND_MESSAGE cannot.
inline constexpr HWND HWND_MESSAGE{uint64_t(-3)};
inline constexpr HWND HWND_BROADCAST{uint64_t(0xFFFF)};

struct POINT {
  LONG x = 0;
  LONG y = 0;
};

struct MSG {
  HWND hwnd;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, uintptr_t, DWORD);

// Window messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// PeekMessage flags.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

// MsgWaitForMultipleObjects wake masks and flags.
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_ALLEVENTS = 0x04BF;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// SetWindowLongPtr / GetWindowLongPtr indexes.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWL_WNDPROC = GWLP_WNDPROC;
inline constexpr int GWL_USERDATA = GWLP_USERDATA;

// SendMessageTimeout flags.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// InSendMessageEx results.
inline constexpr DWORD ISMEX_NOSEND = 0x0;
inline constexpr DWORD ISMEX_SEND = 0x1;
inline constexpr DWORD ISMEX_REPLIED = 0x8;

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  void* hInstance = nullptr;
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCT {
  void* lpCreateParams = nullptr;
  void* hInstance = nullptr;
  HWND hwndParent;
  const char* lpszName = nullptr;
  const char* lpszClass = nullptr;
  DWORD dwExStyle = 0;
  LONG style = 0;
};

// lParam of WM_COPYDATA. Across processes the `cbData` bytes at `lpData` are copied to
// the receiver, where lpData points at the copy for the duration of the call.
struct COPYDATASTRUCT {
  ULONG_PTR dwData = 0;
  DWORD cbData = 0;
  void* lpData = nullptr;
};

// Largest WM_COPYDATA payload carried to another process.
inline constexpr DWORD kMaxCopyDataBytes = 16u * 1024u * 1024u;

// ---- classes and windows ----
PLATFORM_API ATOM RegisterClass(const WNDCLASS* wc);
PLATFORM_API BOOL UnregisterClass(const char* className, void* instance);
// Creates a message-only window owned by the calling thread. Sends WM_NCCREATE and
// WM_CREATE; a -1 from WM_CREATE (or 0 from WM_NCCREATE) fails the creation.
// Unless its parent is HWND_MESSAGE, FindWindow finds it, also from other processes.
PLATFORM_API HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                                 int x, int y, int width, int height, HWND parent, void* menu, void* instance,
                                 void* param);
PLATFORM_API HWND CreateWindow(const char* className, const char* windowName, DWORD style, int x, int y,
                               int width, int height, HWND parent, void* menu, void* instance, void* param);
// Sends WM_DESTROY and WM_NCDESTROY and invalidates the handle; from another thread the
// call is carried to the owner like a sent message.
PLATFORM_API BOOL DestroyWindow(HWND hwnd);
PLATFORM_API BOOL IsWindow(HWND hwnd);
PLATFORM_API DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
PLATFORM_API BOOL SetWindowText(HWND hwnd, const char* text);
// Copies at most `maxCount - 1` bytes and a NUL; returns the bytes copied.
PLATFORM_API int GetWindowText(HWND hwnd, char* buf, int maxCount);
// Window procedure (subclassing) and the per-window user value.
PLATFORM_API LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
PLATFORM_API LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
inline LONG_PTR SetWindowLong(HWND hwnd, int index, LONG_PTR value) {
  return SetWindowLongPtr(hwnd, index, value);
}
inline LONG_PTR GetWindowLong(HWND hwnd, int index) { return GetWindowLongPtr(hwnd, index); }
PLATFORM_API LRESULT CallWindowProc(WNDPROC prev, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The window given as parent at creation while it exists (none for top-level and message-only
// windows). GetAncestor: GA_PARENT as GetParent; GA_ROOT the topmost window of the chain.
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
inline constexpr std::size_t kMaxWindowDepth = 64;
PLATFORM_API HWND GetParent(HWND hwnd);
PLATFORM_API HWND GetAncestor(HWND hwnd, UINT flags);
// A window's handle as the 32-bit number scripts get (16 bits of slot, 15 of its generation),
// and back: 0 / none for a handle that has no such form or a window gone since.
PLATFORM_API int32_t HandleToLong(HWND hwnd);
PLATFORM_API HWND LongToHandle(int32_t value);
// WM_CLOSE destroys the window; everything else gives 0.
PLATFORM_API LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Finds a window by class name and/or title (a null argument matches any; both compare
// without case). Windows of this process come first, then those of other processes of
// the same user. Message-only windows are not found.
PLATFORM_API HWND FindWindow(const char* className, const char* windowName);

// ---- messages ----
// 0 when the window does not exist or is destroyed while the message waits, or when its
// thread ends. A window of another process gets the message with wParam/lParam as
// plain numbers (WM_COPYDATA carries its payload); 0 after kRemoteSendTimeoutMs.
PLATFORM_API LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// As SendMessage with a time limit; returns 0 and ERROR_TIMEOUT when it passed
// (the handler may still run later), non-zero with *result set otherwise.
PLATFORM_API LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                                        UINT timeoutMs, ULONG_PTR* result);
inline constexpr DWORD kRemoteSendTimeoutMs = 30000;
// A null hwnd posts to the calling thread's queue.
PLATFORM_API BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue.
PLATFORM_API BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
PLATFORM_API void PostQuitMessage(int exitCode);

// Runs sent messages while waiting; 0 for WM_QUIT, -1 for a bad window filter, else > 0.
PLATFORM_API BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Runs sent messages, then reports a posted message (or a due timer) if there is one.
PLATFORM_API BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Runs sent messages and returns when something new is in the queue.
PLATFORM_API BOOL WaitMessage();
PLATFORM_API BOOL TranslateMessage(const MSG* msg);
PLATFORM_API LRESULT DispatchMessage(const MSG* msg);
// WAIT_OBJECT_0 + i for handle i, WAIT_OBJECT_0 + count for input in the queue,
// WAIT_TIMEOUT, WAIT_FAILED. Runs sent messages while waiting.
PLATFORM_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                                             DWORD wakeMask);
PLATFORM_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD wakeMask,
                                               DWORD flags);
// High word: kinds of input in the calling thread's queue now (QS_POSTMESSAGE,
// QS_SENDMESSAGE, QS_TIMER), masked by `flags`; low word: of those, the ones that
// arrived since the thread last looked at its queue.
PLATFORM_API DWORD GetQueueStatus(UINT flags);
// True while the calling thread runs a message sent from another thread.
PLATFORM_API BOOL InSendMessage();
PLATFORM_API DWORD InSendMessageEx(void* reserved);
// Answers the message being handled, releasing its sender now.
PLATFORM_API BOOL ReplyMessage(LRESULT result);
// A number from 0xC000 up, the same for the same name (case-insensitive) in this process.
PLATFORM_API UINT RegisterWindowMessage(const char* name);

// ---- timers ----
// WM_TIMER for `hwnd` every `ms` on the owner's pump; with a null hwnd a new id is made
// and WM_TIMER goes to the calling thread's queue. A TIMERPROC is called instead of the
// window procedure when given. Returns the id, 0 on failure.
PLATFORM_API uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT ms, TIMERPROC proc);
PLATFORM_API BOOL KillTimer(HWND hwnd, uintptr_t id);

// ---- a toolkit's event loop on the same thread (Qt adapter) ----
// The toolkit watches the thread's wake-up descriptor (GetMessageWakeFd): it turns
// readable when something arrives for the thread's queue (a posted or sent message, a
// timer change). Arrivals are coalesced: the descriptor stays readable until the thread
// drains its queue or calls ResetMessageWake, and no call into the toolkit is made from
// the arriving thread.
class PLATFORM_API MessageLoopHook {
 public:
  virtual ~MessageLoopHook();
  // Hooked thread, from inside a platform message wait: let the toolkit process its own
  // events, blocking at most `maxWaitMs` (INFINITE allowed) or until the wake-up
  // descriptor turns readable. `wakeMask` is the wait's QS_ mask: a wait that does not
  // ask for input, paint or timers (QS_SENDMESSAGE alone) should run none of the
  // toolkit's input, paint or timer events.
  virtual void ProcessEvents(DWORD maxWaitMs, DWORD wakeMask) = 0;
};
inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_INPUT = 0x0407;
// Installs (or with null removes) the hook for the calling thread.
PLATFORM_API void SetMessageLoopHook(MessageLoopHook* hook);
// The calling thread's wake-up descriptor (an eventfd, made on first call and kept until
// the thread ends); -1 when none can be made.
PLATFORM_API int GetMessageWakeFd();
// Clears the calling thread's wake-up descriptor; whatever arrives afterwards sets it
// again. A platform wait woken this way looks at its queue itself.
PLATFORM_API void ResetMessageWake();
// Milliseconds until the calling thread's next timer falls due: 0 when one is due,
// INFINITE without timers.
PLATFORM_API DWORD GetNextTimerDelay();
// How many platform message waits (GetMessage, WaitMessage, MsgWaitForMultipleObjects)
// are on the calling thread's stack.
PLATFORM_API int MessageWaitDepth();
// Runs, without blocking, every sent message, posted message and due timer of the
// calling thread, after clearing its wake-up descriptor. FALSE when WM_QUIT was seen
// (its exit code in *quitCode): it is taken, unless a platform message wait is on the
// thread's stack, which then gets it. When the toolkit's loop drains this way inside a
// nested platform wait (WaitMessage, MsgWaitForMultipleObjects), that wait returns
// afterwards, so its caller sees what the drained messages changed.
PLATFORM_API BOOL DrainMessageQueue(int* quitCode);

}  // namespace plat
