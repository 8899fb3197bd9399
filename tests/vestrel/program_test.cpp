// What holds for every run: options, the usage line, and the binary's dependencies.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "needed_libraries.hpp"
#include "run_vestrel.hpp"

namespace quillfen::vestrel::test {
namespace {

const std::string queue = "altq if=em0 queue=q sched=priq qid=1\n";
const std::string usage = "usage: vestrel [-jvvfca]\n";

const Case option_cases[] = {
    {.name = "unknown_option",
     .args = {"-x"},
     .scenario = queue,
     .out = "",
     .err = "vestrel: invalid option -- 'x'\n" + usage,
     .status = 1},
    {.name = "unknown_option_among_known",
     .args = {"-jx"},
     .scenario = queue,
     .out = "",
     .err = "vestrel: invalid option -- 'x'\n" + usage,
     .status = 1},
    {.name = "usage_comes_before_the_flat_listing",
     .args = {"-f", "-q"},
     .scenario = queue + "flat queue=q if=em0 pkts=1\n",
     .out = "",
     .err = "vestrel: invalid option -- 'q'\n" + usage,
     .status = 1,
     .log = ""},
    {.name = "options_end_at_double_hyphen",
     .args = {"--", "-x"},
     .scenario = queue,
     .out = "queue q on em0 \n"},
};

INSTANTIATE_TEST_SUITE_P(Options, VestrelRun, testing::ValuesIn(option_cases), case_name);

TEST(VestrelBinary, LinksTheCLibraryAlone) {
  const auto needed = common::test::needed_libraries(QUILLFEN_VESTREL_PATH);
  ASSERT_TRUE(needed) << "readelf -d " << QUILLFEN_VESTREL_PATH;
  EXPECT_THAT(*needed, testing::ElementsAre(testing::StartsWith("libc.so")));
}

// A scenario with a mistake must stop the run, or a test could pass on a kernel that holds
// less than it says.
TEST(SimulatedKernel, RejectsMalformedScenario) {
  const Outcome got = run_vestrel({}, "altq if=em0 queue=q sched=priq qid=1 colour=blue\n");
  EXPECT_EQ(got.status, 99);
  EXPECT_THAT(got.err, testing::HasSubstr(": line 1: altq: unknown field 'colour'\n"));
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace quillfen::vestrel::test
