#pragma once
// The engine's exported entry points (bound by name by the loader) and the command routing
// shared by the synchronous and the queued path.
#include <cstddef>
#include <cstdint>

#include "hawser/engine_records.h"
#include "hawser/export.h"

extern "C" {
HAWSER_API int PostCommand(const void* record);
HAWSER_API int SendCommand2(const void* record, void* reply);
HAWSER_API int config(const void* engineConfig);
HAWSER_API int init(void);
HAWSER_API intptr_t putKestroInterface(ResponseCallback callback);
HAWSER_API int run(void);
HAWSER_API int sendcommand(void);
HAWSER_API int terminal(void);
}

namespace hawser {

// Carries out an add command (category 2). With a reply (16 bytes) it is filled as the
// synchronous path does; without one (queued path) nothing is written and the player is always
// started for 2/5. Returns the result of SendCommand2.
int ExecuteAddCommand(const uint8_t* record, uint8_t* reply, bool queued);

// Flags of the exports, for tests that drive several start-ups in one process.
bool EngineInitialised();
bool EngineRunning();
bool EngineStopping();
void ResetEngineFlagsForTest();

}  // namespace hawser
