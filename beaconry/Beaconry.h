#pragma once
// The tracker client's interface: three plain C functions through which the reader reports the
// page it shows and learns who else reads the same paper.
#include "beaconry/export.h"

extern "C" {

// Reports this reader (values 1 to 3, the own user id, addresses and name, value4 as one byte)
// to the server, one way. 1 sent, 0 while not logged in. The first argument is not used.
BEACONRY_API int RegReaderInfo(const char* ignored, int value1, int value2, int value3, int value4);
// Asks for the readers under `key`. Mode 0 waits pumping messages (GUI thread), mode 1 blocks
// (other threads), mode 2 only sends (1). With kind 0 a waiting call writes the names, except
// the own, joined by ';' and without a terminator to `out`, and their length to *size.
// 1 answered, -1 refused or too small a buffer or no list for the key, -2 no answer in time.
BEACONRY_API int QueryTrackerInfo(int key, int key2, int mode, int kind, int ignored, char* out, int* size);
// A reader of the cache by name: its liaison (second) address in ip and port, 0 and 0 when it
// has none, and its own (first) address in ip2 and port2 where those are given. 1 found, else 0.
BEACONRY_API int QueryTrackerLiaisonAddr(const char* e164Name, unsigned long* ip, unsigned short* port,
                                         unsigned long* ip2, unsigned short* port2);
}
