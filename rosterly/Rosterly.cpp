/*
 * Defines two exported C entry points that simply return 0.
 */
#include "rosterly/Rosterly.h"

int Encode_All() { return 0; }

int Decode_All() { return 0; }
