/*
 * Tests the length boundary. One byte under the limit passes, and exactly the limit is refused
 * with the fixed message.
 */
#include "support/unix_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::support::test {
namespace {

TEST(UnixPath, RefusesPathsThatDoNotFitEveryPlatform) {
  EXPECT_TRUE(check_unix_path_length(std::string(max_unix_path - 1, 'a')));
  const auto refused = check_unix_path_length(std::string(max_unix_path, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "path must be shorter than SUN_LEN");
}

}  // namespace
}  // namespace quillfen::support::test
