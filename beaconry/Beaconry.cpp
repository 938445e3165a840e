/*
 * Exports three C functions that hand their arguments to the one CBeaconry object and turn an
 * exception into a result code.
 */
#include "beaconry/Beaconry.h"

#include "beaconry/BeaconryClient.h"

// No exception may leave an export: a failure is the refusal result.
extern "C" {

BEACONRY_API int RegReaderInfo(const char*, int value1, int value2, int value3, int value4) {
  try {
    return CBeaconry::Instance()->RegReaderInfo(value1, value2, value3, value4);
  } catch (...) {
    return 0;
  }
}

BEACONRY_API int QueryTrackerInfo(int key, int key2, int mode, int kind, int, char* out, int* size) {
  try {
    return CBeaconry::Instance()->QueryTrackerInfo(key, key2, mode, kind, out, size);
  } catch (...) {
    // Refusal is -1 here, not 0 as in the other two; -2 is kept for an answer that did not come in
    // time.
    return -1;
  }
}

BEACONRY_API int QueryTrackerLiaisonAddr(const char* e164Name, unsigned long* ip, unsigned short* port,
                                         unsigned long* ip2, unsigned short* port2) {
  try {
    return CBeaconry::Instance()->QueryTrackerLiaisonAddr(e164Name, ip, port, ip2, port2);
  } catch (...) {
    return 0;
  }
}
}
