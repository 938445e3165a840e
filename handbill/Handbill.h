#pragma once
// The advertising client's interface: plain C functions for a page's annexes, storing, clicking
// and deleting annexes, the upload passport, and the part URLs and movie links of a publication.
// InitAdver comes first; before it and after UnInitAdver the others return -1 or do nothing.
// Results: 1 success, -1 failure or not logged in, -2 no answer in time, unless said.
#include <cstdint>

#include "handbill/export.h"

// Platform event 2500, one per annex of a page: its record's bytes inside the reply, valid only
// during the call; the receiver copies what it keeps.
struct AdverNotifyRecord {
  uint32_t length;
  const unsigned char* data;
};

extern "C" {

HANDBILL_API int InitAdver();
// Ends what is pending first, so that no later answer reaches the deleted client.
HANDBILL_API int UnInitAdver();
// Asks for the annexes of a page; 1 at once, each annex arrives later as event 2500.
HANDBILL_API int QueryAdvers(int paperId, int partId);
// Stores an encoded annex record: the server's annex id, 0 when it gave none.
HANDBILL_API int UpdateAdver(const void* record, int length);
HANDBILL_API int ReqClickAdver(int annexId);
HANDBILL_API int DelAdver(int annexId);
// The passport for uploads of `paperId` by `company`; -1 for a null out, without asking.
HANDBILL_API int GetUploadPassport_Sync(int company, int paperId, const char* name, const char* password,
                                        int* out);
HANDBILL_API void BeginWritePartURL();
HANDBILL_API void AddPartURLToBuf(int partId, const char* url, const char* text);
// Publishes the part URLs of the batch; -1 without sending when an entry is over 1024 bytes.
HANDBILL_API int SubmitWriteURL(int passport, int paperId, const char* s1, const char* s2, const char* s3,
                                const char* s4);
// The number of movie types, asked for only while none is known.
HANDBILL_API int QueryMovieTypeCount(const char* key);
// Copies the type's id and name, each terminated, into buffers of 256 bytes.
HANDBILL_API int QueryMovieType(int index, char* id, char* name);
HANDBILL_API void BeginWriteMovieURL();
HANDBILL_API void AddMovieURLToBuf(const char* t1, const char* t2, int number, const char* t3, const char* t4,
                                   const char* t5, const char* t6, const char* t7, const char* t8,
                                   const char* t9);
// Publishes the movie links of the batch; -1 without sending when a text did not fit its room.
HANDBILL_API int SubmitWriteMovieURL(int passport);
}
