#pragma once
// The media of make_media.sh, made once per build and script version; a test program that
// includes this makes them before any test's sandbox points the temporary folder elsewhere.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fixture_cache.h"
#include "testing/source_tree.h"

namespace mediaplayers::test {

inline const std::filesystem::path& Media() {
  static const std::filesystem::path dir =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("outside/mediaplayers/tests/make_media.sh"));
  return dir;
}

class MediaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Media(); }
};
inline ::testing::Environment* const gMediaEnvironment =
    ::testing::AddGlobalTestEnvironment(new MediaEnvironment);

}  // namespace mediaplayers::test
