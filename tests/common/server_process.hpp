#pragma once
// The real server as a child of a test or benchmark: its command line and environment, its log
// in files, when it listens, and how it is stopped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace quillfen::common::test {

/// How a server that still runs is ended when its ServerProcess goes.
enum class Stop {
  /// Killed: the test has what it wanted and how the server ends is not its matter.
  kill,
  /// SIGINT, as from a terminal, then waited for; killed only past the limit.
  interrupt,
};

struct ServerOptions {
  std::vector<std::string> args;
  /// NO_COLOR's value; none removes it from the environment.
  std::optional<std::string> no_color = "1";
  /// PATH's value; none keeps the test's own.
  std::optional<std::string> path;
  /// Runs the server as nobody:nogroup without supplementary groups.
  bool as_nobody = false;
  /// The server binary to run; none for the one built here.
  std::optional<std::string> binary;
  /// A command line that runs the rest (prlimit, taskset, env ...), before as_nobody's.
  std::vector<std::string> wrapper;
  /// NAME=value entries in place of the test's own of that name.
  std::vector<std::string> env;
  Stop stop = Stop::kill;
  /// Standard error into the log's file, in the order written, instead of a file of its own.
  bool errors_in_log = false;
};

/// The server binary built here.
std::string server_path();

/// The server binary running with its standard output and error in files of its own folder.
class ServerProcess {
 public:
  /// Starts it; throws std::runtime_error with the reason when it cannot start.
  explicit ServerProcess(ServerOptions options);
  /// Stops one that still runs the way the options say.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string log() const;
  std::string errors() const;
  /// Waits until the log holds `needle`; false at the limit (generous: the sanitizer build on a
  /// loaded machine is slow).
  bool wait_for_log(std::string_view needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  /// Waits until it listens on `url` ("unix://path" or "tcp://..."), seen through /proc; the
  /// TCP port it listens on (0 on a Unix socket), none when it ended first or at the limit.
  std::optional<std::uint16_t> wait_listening(std::string_view url,
                                              std::chrono::milliseconds limit);
  /// Waits for the process to end and yields its wait status; none at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void send_signal(int signal) const;
  /// Ends it now the way the options say; false when an interrupted server outlived `limit`
  /// and had to be killed.
  bool stop(std::chrono::milliseconds limit);

 private:
  TempDir files_;
  Stop stop_;
  std::optional<Child> child_;
};

}  // namespace quillfen::common::test
