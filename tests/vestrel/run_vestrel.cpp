/*
 * Runs the vestrel binary once per test case in a fresh temporary directory, with the simulated
 * kernel library preloaded and pointed at a scenario file and a request log in that directory. The
 * output, status and log are gathered into an Outcome. check_case compares that Outcome with a
 * Case. For a successful run whose arguments leave JSON mode on, it also requires the output to
 * parse as JSON. case_name and the parameterised test tie each file's table of cases to gtest.
 */
#include "run_vestrel.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "process.hpp"

namespace quillfen::vestrel::test {
namespace {

/// Far beyond any run of vestrel: only a hang reaches it.
constexpr std::chrono::seconds run_limit{60};

// Matches the variables run_vestrel sets itself, so copies inherited from the test's own
// environment are not passed on beside the ones set here.
bool is_simkernel_variable(const std::string& entry) {
  return entry.starts_with("LD_PRELOAD=") || entry.starts_with("SIMKERNEL_");
}

/// JSON output is selected with -j and given up again with two -v (getopt rules: options end
/// at the first word that is not one, or after "--").
bool json_mode(const std::vector<std::string>& args) {
  bool json = false;
  int verbose = 0;
  for (const std::string& word : args) {
    // Stops at "--", at an empty word or a lone "-", and at the first operand. So {"-j", "extra",
    // "-x"} still counts as JSON mode.
    if (word == "--" || word.size() < 2 || word[0] != '-') break;
    for (char c : word.substr(1)) {
      if (c == 'j') json = true;
      if (c == 'v') ++verbose;
    }
  }
  // Counts add up across words: -jv stays JSON, while -jvv or -j -v -v does not.
  return json && verbose < 2;
}

}  // namespace

Outcome run_vestrel(const std::vector<std::string>& args, const std::string& scenario) {
  char dir_template[] = "/tmp/vestrel_test.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return {};
  }
  const std::filesystem::path scenario_path = std::filesystem::path(dir) / "scenario";
  const std::filesystem::path log_path = std::filesystem::path(dir) / "log";
  // The temporary stream is closed at the end of this statement, so the scenario is on disk before
  // vestrel starts.
  std::ofstream(scenario_path) << scenario;

  quillfen::common::test::Command command({"vestrel"});
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.program = QUILLFEN_VESTREL_PATH;
  command.env = {std::string("LD_PRELOAD=") + QUILLFEN_SIMKERNEL_PATH,
                 "SIMKERNEL_PF_SCENARIO=" + scenario_path.string(),
                 "SIMKERNEL_PF_LOG=" + log_path.string()};
  // The simulated kernel's three variables come first; every other inherited entry follows.
  for (auto& entry : quillfen::common::test::environment_with({})) {
    if (!is_simkernel_variable(entry)) command.env.push_back(std::move(entry));
  }

  Outcome outcome;
  const auto done = quillfen::common::test::run(command, run_limit);
  if (done.timed_out) ADD_FAILURE() << "vestrel did not end within the limit";
  outcome.out = done.out;
  outcome.err = done.err;
  outcome.status = done.status();
  // Read once the run has ended, because the directory holding the log is removed on the next
  // line.
  outcome.log = common::test::read_text_file(log_path.string());
  std::filesystem::remove_all(dir);
  return outcome;
}

void check_case(const Case& c) {
  const Outcome got = run_vestrel(c.args, c.scenario);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.status, c.status);
  if (c.log) {
    EXPECT_EQ(got.log, *c.log);
  }
  // Only runs that end with status 0 are parsed, since failed runs may leave stdout empty or
  // partial.
  if (json_mode(c.args) && got.status == 0) {
    EXPECT_TRUE(nlohmann::json::accept(got.out)) << "not JSON:\n" << got.out;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

TEST_P(VestrelRun, GivesExpectedOutputAndStatus) { check_case(GetParam()); }

}  // namespace quillfen::vestrel::test
