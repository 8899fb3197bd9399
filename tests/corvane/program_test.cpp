// Properties of the corvane binary itself.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace quillfen::corvane::test {
namespace {

TEST(CorvaneProgram, LinksTheCLibraryOnly) {
  const std::string command = std::string("readelf -d '") + CORVANE_PATH + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe) << command;
  std::vector<std::string> needed;
  char line[512];
  const std::string tag = "Shared library: [";
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    const std::string text = line;
    const std::size_t at = text.find(tag);
    if (text.find("(NEEDED)") != std::string::npos && at != std::string::npos)
      needed.push_back(text.substr(at + tag.size(), text.find(']', at) - at - tag.size()));
  }
  EXPECT_EQ(pclose(pipe.release()), 0) << command;
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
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
