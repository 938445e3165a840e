#pragma once
// The names CMake gives a test program for the files it uses (KEELSON_LIBRARY, SHOWBOX_LSAN_SUPP,
// ...; see morvex_test_files in cmake/Morvex.cmake) expand to these calls with a path relative to
// the build folder or the checkout, resolved when the program runs.
namespace morvex::test {

// The full path of a file below the build folder, as a text that lives as long as the program.
const char* BuiltFile(const char* relative);

// The full path of a file below the checkout, as a text that lives as long as the program.
const char* SourceFile(const char* relative);

}  // namespace morvex::test
