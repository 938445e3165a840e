#pragma once
// Long-lived objects of the reader that start-up creates and shutdown frees, in their order,
// before their own code exists: each says it is missing and fails, so that start-up and
// shutdown already run in their final order.
#include <string>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/reader_tracer.h"
#include "nuvel/reader/update_description.h"
