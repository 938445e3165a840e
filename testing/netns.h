#pragma once
// Fresh network namespaces for tests that need fixed ports (16000, 80, 8080): inside one only the
// loopback interface exists, it is up, and nothing outside can see or disturb the ports. Needs
// root (CAP_SYS_ADMIN), as the tests have in CI; without it the calling test fails with a line
// saying so.
#include <functional>
#include <string>
#include <vector>

namespace morvex::test {

// Runs `body` in a forked child that has entered a new network namespace with loopback up.
// Returns the child's exit status (body's result), or -1 when the namespace could not be made
// or the child died of a signal.
int RunInNetNamespace(const std::function<int()>& body);

// Runs a program with arguments in a new network namespace through testing/netns-run and
// returns its exit status (-1 on failure to start).
int RunCommandInNetNamespace(const std::vector<std::string>& argv);

// True when this process sees no network interface but loopback: a namespace of its own, as
// testing/netns-run makes. A test that takes fixed ports asserts it before starting anything.
bool OnlyLoopback();

// Full path of the testing/netns-run script.
std::string NetnsRunScript();

}  // namespace morvex::test
