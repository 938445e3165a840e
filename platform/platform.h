#pragma once
// The stand-in for the Windows platform interfaces: one header for all of it.
#include "platform/clock.h"
