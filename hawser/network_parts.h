#pragma once
// Installs the socket framework into the engine: the connection operations the tasks use and
// the dispatcher and listener steps of the start-up.
namespace hawser {

// Fills the start-up entries that nobody has set yet, and the tasks' connection operations.
void InstallNetworkParts();

}  // namespace hawser
