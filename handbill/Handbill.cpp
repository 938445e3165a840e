/*
 * Exposes the advertising client as plain C functions over one process-wide instance. InitAdver
 * fills the shared slot and UnInitAdver empties it; every other export takes its own reference
 * through Call or CallVoid, runs one client method and turns a missing client or an exception into
 * -1 or into nothing. The lock covers only the slot, never a running call.
 */
#include "handbill/Handbill.h"

#include <memory>
#include <mutex>

#include "handbill/AdverClient.h"

namespace {

std::mutex& ClientLock() {
  static std::mutex m;
  return m;
}

// To be touched only while ClientLock is held.
std::shared_ptr<CHandbill>& ClientSlot() {
  static std::shared_ptr<CHandbill> client;
  return client;
}

// A call holds the client for its duration: an UnInitAdver from inside its wait (a nested
// message loop) leaves it alive until the call returns.
std::shared_ptr<CHandbill> Client() {
  // Released again before the call runs; held through a wait, it would block an InitAdver or
  // UnInitAdver made from the nested message loop.
  std::lock_guard<std::mutex> g(ClientLock());
  return ClientSlot();
}

// No exception may leave an export: a failure is the refusal result.
template <class F>
int Call(F&& f) {
  try {
    const std::shared_ptr<CHandbill> client = Client();
    return client ? f(*client) : -1;
  } catch (...) {
    return -1;
  }
}

// Drops Call's result, so a void export does nothing visible when there is no client or the method
// throws.
template <class F>
void CallVoid(F&& f) {
  Call([&](CHandbill& c) {
    f(c);
    return 0;
  });
}

}  // namespace

extern "C" {

HANDBILL_API int InitAdver() {
  try {
    std::lock_guard<std::mutex> g(ClientLock());
    // A second InitAdver keeps the existing client with its batches and cached movie types, and
    // still returns 1.
    if (!ClientSlot()) ClientSlot() = std::make_shared<CHandbill>();
    return 1;
  } catch (...) {
    return -1;
  }
}

HANDBILL_API int UnInitAdver() {
  // Receives the client so that the withdrawal and the possible destruction happen outside the
  // lock. If a call still holds a reference, the client lives until that call ends.
  std::shared_ptr<CHandbill> gone;
  {
    std::lock_guard<std::mutex> g(ClientLock());
    gone.swap(ClientSlot());
  }
  // An answer arriving later must find nothing of ours.
  if (gone) RemoveHandlerRequests(gone.get());
  // Also the result when there was no client to remove.
  return 1;
}

HANDBILL_API int QueryAdvers(int paperId, int partId) {
  return Call([&](CHandbill& c) { return c.QueryAdvers(paperId, partId); });
}

HANDBILL_API int UpdateAdver(const void* record, int length) {
  return Call([&](CHandbill& c) { return c.UpdateAdver(record, length); });
}

HANDBILL_API int ReqClickAdver(int annexId) {
  return Call([&](CHandbill& c) { return c.ReqClickAdver(annexId); });
}

HANDBILL_API int DelAdver(int annexId) {
  return Call([&](CHandbill& c) { return c.DelAdver(annexId); });
}

HANDBILL_API int GetUploadPassport_Sync(int company, int paperId, const char* name, const char* password,
                                        int* out) {
  return Call([&](CHandbill& c) { return c.GetUploadPassport(company, paperId, name, password, out); });
}

HANDBILL_API void BeginWritePartURL() {
  CallVoid([&](CHandbill& c) { c.BeginWritePartURL(); });
}

HANDBILL_API void AddPartURLToBuf(int partId, const char* url, const char* text) {
  CallVoid([&](CHandbill& c) { c.AddPartURLToBuf(partId, url, text); });
}

HANDBILL_API int SubmitWriteURL(int passport, int paperId, const char* s1, const char* s2, const char* s3,
                                const char* s4) {
  return Call([&](CHandbill& c) { return c.SubmitWriteURL(passport, paperId, s1, s2, s3, s4); });
}

HANDBILL_API int QueryMovieTypeCount(const char* key) {
  return Call([&](CHandbill& c) { return c.QueryMovieTypeCount(key); });
}

HANDBILL_API int QueryMovieType(int index, char* id, char* name) {
  return Call([&](CHandbill& c) { return c.QueryMovieType(index, id, name); });
}

HANDBILL_API void BeginWriteMovieURL() {
  CallVoid([&](CHandbill& c) { c.BeginWriteMovieURL(); });
}

HANDBILL_API void AddMovieURLToBuf(const char* t1, const char* t2, int number, const char* t3, const char* t4,
                                   const char* t5, const char* t6, const char* t7, const char* t8,
                                   const char* t9) {
  // The number sits between t2 and t3 in the argument list but not in the array, so t3 is
  // texts[2].
  const char* const texts[9] = {t1, t2, t3, t4, t5, t6, t7, t8, t9};
  CallVoid([&](CHandbill& c) { c.AddMovieURLToBuf(texts, number); });
}

HANDBILL_API int SubmitWriteMovieURL(int passport) {
  return Call([&](CHandbill& c) { return c.SubmitWriteMovieURL(passport); });
}
}
