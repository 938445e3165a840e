#pragma once
// What a test needs of the machine (root, an installed program). A test that lacks one fails with
// one line saying what is missing; none skips. The set-up script installs everything the tests
// use, so in CI nothing is missing.
//   ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
//   ASSERT_TRUE(morvex::test::HaveProgram("danted", "dante-server"));
#include <gtest/gtest.h>

#include <string>

namespace morvex::test {

::testing::AssertionResult HaveRoot(const std::string& forWhat);
::testing::AssertionResult HaveProgram(const std::string& program, const std::string& debianPackage);

// The same as a text for code that runs outside a test body (a forked child, a helper that
// reports an error string): empty when the program is there.
std::string MissingProgram(const std::string& program, const std::string& debianPackage);

}  // namespace morvex::test
