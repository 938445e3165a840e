#pragma once
// What a test needs of the machine (root, an installed program). A test that lacks one fails with
// one line saying what is missing; none skips. The set-up script installs everything the tests
// use, so in CI nothing is missing.
//   ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
#include <gtest/gtest.h>

#include <string>

namespace morvex::test {

::testing::AssertionResult HaveRoot(const std::string& forWhat);

// The line that says a program is missing, for helpers that report an error text; empty when the
// program is there.
std::string MissingProgram(const std::string& program, const std::string& debianPackage);

}  // namespace morvex::test
