#pragma once
// Umbrella for the test helpers in testing/.
#include "testing/command.h"
#include "testing/gui_thread.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/prerequisites.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"
