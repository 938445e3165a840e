#pragma once
// The stand-in for the Windows platform interfaces: one header for all of it.
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/message.h"
#include "platform/named.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/profile.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/socket.h"
