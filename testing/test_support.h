#pragma once
// Umbrella for the test helpers in testing/.
#include "testing/gui_thread.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/virtual_clock.h"
