/*
 * Checks LateLibrary against libidn2, which the first test needs installed, and against a library
 * name that does not exist, capturing what the constructor writes to standard error.
 */
#include "support/late_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::support::test {
namespace {

using VersionCheck = const char*(const char*);

TEST(LateLibrary, OpensTheLibraryAndFindsItsFunctions) {
  const LateLibrary library("libidn2.so.0");
  ASSERT_NE(library.handle(), nullptr);
  VersionCheck* const check =
      library.function(static_cast<VersionCheck*>(nullptr), "idn2_check_version");
  ASSERT_NE(check, nullptr);
  // With no version asked for, the library answers with its own.
  EXPECT_NE(check(nullptr), nullptr);
  EXPECT_EQ(library.function(static_cast<VersionCheck*>(nullptr), "no_such_function"), nullptr);
}

TEST(LateLibrary, MissingLibraryIsSaidOnceAndFindsNothing) {
  testing::internal::CaptureStderr();
  const LateLibrary library("libquillfen-missing.so.0");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(library.handle(), nullptr);
  EXPECT_EQ(library.function(static_cast<VersionCheck*>(nullptr), "idn2_check_version"), nullptr);
  EXPECT_EQ(said.rfind("error while loading shared libraries: ", 0), 0u) << said;
  EXPECT_NE(said.find("libquillfen-missing.so.0"), std::string::npos) << said;
  // The report is one line: its only line break is its last character.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

}  // namespace
}  // namespace quillfen::support::test
