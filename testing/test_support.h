#pragma once
// Umbrella for the test helpers in testing/.
#include "testing/sandbox.h"
#include "testing/netns.h"
