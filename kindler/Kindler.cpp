// The accelerator's program: starts the engine and the tray, or hands its request to the copy
// that runs.
#include <string>
#include <vector>

#include "kindler/loader.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kindler::KindlerMain(args);
}
