/*
 * Checks the machine for root and for an installed program, and words what is lacking as a line
 * beginning with "missing:".
 */
#include "testing/prerequisites.h"

#include <unistd.h>

#include "testing/command.h"

namespace morvex::test {

::testing::AssertionResult HaveRoot(const std::string& forWhat) {
  if (geteuid() == 0) return ::testing::AssertionSuccess();
  // ProxyServer::Start recognises the "missing:" prefix and then gives up retrying.
  return ::testing::AssertionFailure() << "missing: root (needed for " << forWhat << ")";
}

std::string MissingProgram(const std::string& program, const std::string& debianPackage) {
  if (!FindProgram(program).empty()) return {};
  return "missing: " + program + " is not installed (Debian package " + debianPackage + ")";
}

}  // namespace morvex::test
