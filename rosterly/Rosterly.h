#pragma once
// The exported interface of libRosterly.so: platform events and waits, the IM node client and
// its records.
#include "rosterly/NodeClient.h"
#include "rosterly/NodeRecords.h"
#include "rosterly/UIManager.h"
#include "rosterly/export.h"

extern "C" {
// Kept for callers that bind them by name; they do nothing.
ROSTERLY_API int Encode_All();
ROSTERLY_API int Decode_All();
}
