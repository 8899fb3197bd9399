// Properties of the corvane binary itself.

#include <string>
#include <vector>

#include "harness.hpp"
#include "needed_libraries.hpp"

namespace quillfen::corvane::test {
namespace {

TEST(CorvaneProgram, LinksTheCLibraryOnly) {
  const auto needed = common::test::needed_libraries(QUILLFEN_CORVANE_PATH);
  ASSERT_TRUE(needed) << "readelf -d " << QUILLFEN_CORVANE_PATH;
  EXPECT_EQ(*needed, std::vector<std::string>{"libc.so.6"});
}

// Under an address-space limit far below the dump buffer, the assertion must stop the
// program, release builds included, before any request is made.
TEST(CorvaneProgram, FailedDumpAllocationStopsAtTheAssertion) {
  Sandbox box;
  const Outcome run =
      run_corvane(box, {"bng0", "show"}, {.preload = false, .address_space = 8 << 20});
  EXPECT_EQ(run.signal, SIGABRT) << "status " << run.status << ", stderr: " << run.err;
  EXPECT_NE(run.err.find("Assertion `x != NULL' failed."), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace quillfen::corvane::test
