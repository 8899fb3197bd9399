// What the socket programs ask the dynamic loader for at every start.
#include <gmock/gmock.h>

#include <string>

#include "harness.hpp"
#include "needed_libraries.hpp"

namespace quillfen::client::test {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// The libraries only a rare road needs (a jump host, a host that is not plain ASCII) are
// opened at their first use: mapping them at every start is most of what a short run costs.
TEST(Programs, LeaveTheLibrariesOfRareRoadsToTheirFirstUse) {
  for (const std::string path : {QUILLFEN_CLIENT_PATH, QUILLFEN_SERVER_PATH}) {
    const auto needed = common::test::needed_libraries(path);
    ASSERT_TRUE(needed) << "readelf -d " << path;
    EXPECT_THAT(*needed, Contains(HasSubstr("libc.so"))) << path;
    for (const char* late : {"libidn2", "libunistring", "libssh2", "libcrypto"}) {
      EXPECT_THAT(*needed, Not(Contains(HasSubstr(late)))) << path;
    }
  }
}

}  // namespace
}  // namespace quillfen::client::test
