#pragma once
/// Runs the real corvane against the simulated BNG driver and checks what it did: its output,
/// its status and the kernel state it left behind.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::corvane::test {

/// A temporary directory that holds one run's state file and captured output.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string state_path() const { return path("bng.state"); }
  void write(const std::string& name, const std::string& text) const;
  /// The file's text; nullopt when it does not exist.
  std::optional<std::string> read(const std::string& name) const;

 private:
  std::string dir_;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  std::time_t started = 0;  // wall-clock bounds of the run, in seconds
  std::time_t ended = 0;
};

struct RunOptions {
  bool preload = true;
  rlim_t address_space = RLIM_INFINITY;
};

/// corvane with `args`, the simulated kernel preloaded and its state file in `box`.
Outcome run_corvane(const Sandbox& box, const std::vector<std::string>& args,
                    const RunOptions& options = {});

/// One call of corvane on a kernel in a given state.
struct Case {
  std::string name;
  std::string state;  // the state file before the call
  std::vector<std::string> args;
  int status;
  /// Expected standard output; "{W}", "{W+n}" and "{W-n}" stand for the wall-clock time at
  /// which corvane wrote the line, plus or minus n seconds.
  std::string out;
  std::string err;
  std::optional<std::string> state_after;  // nullopt: the state is unchanged
};

std::string case_name(const testing::TestParamInfo<Case>& info);
void PrintTo(const Case& c, std::ostream* os);

class CorvaneCase : public testing::TestWithParam<Case> {};

/// Runs the case and checks status, output (every JSON listing parsed), error and state.
void check_case(const Case& c);

/// The usage text that corvane writes on a usage error.
extern const char* const usage_text;

}  // namespace quillfen::corvane::test
