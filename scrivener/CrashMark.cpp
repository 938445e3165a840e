#include "scrivener/CrashMark.h"

void MarkCrashInRegistry() {}
