#pragma once
/// Runs the real vestrel program against the simulated "/dev/pf" and checks what it did.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::vestrel::test {

struct Outcome {
  std::string out;
  std::string err;
  /// The exit status, or 128 plus the signal that ended the program, as a shell shows it.
  int status = -1;
  /// The simulated device's request log.
  std::string log;
};

/// Runs vestrel with `args` (argv[0] is "vestrel"), the simkernel preloaded and `scenario` as
/// its scenario file.
Outcome run_vestrel(const std::vector<std::string>& args, const std::string& scenario);

/// One run and what it must give. An unset `log` leaves the request log unchecked.
struct Case {
  const char* name;
  std::vector<std::string> args = {};
  std::string scenario = {};
  std::string out = {};
  std::string err = {};
  int status = 0;
  std::optional<std::string> log = std::nullopt;
};

/// Names the case in gtest's messages instead of dumping its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// Runs the case and compares everything; a JSON-mode run that succeeds must parse as JSON.
void check_case(const Case& c);

/// The gtest name of a case.
std::string case_name(const testing::TestParamInfo<Case>& info);

/// Each test file instantiates this with its own table of cases.
class VestrelRun : public testing::TestWithParam<Case> {};

}  // namespace quillfen::vestrel::test
