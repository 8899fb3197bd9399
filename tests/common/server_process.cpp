/*
 * Runs the server binary as a Child with its standard output in a file of a temporary folder, and
 * its standard error in another file or the same one. The command line is the wrapper, then an
 * optional setpriv switch to uid and gid 65534, then the binary and its arguments. Waits poll the
 * log file, /proc, or the child's status. The child sits in an optional; resetting it kills and
 * reaps a running server through Child's destructor.
 */
#include "server_process.hpp"

#include <signal.h>

#include "files.hpp"
#include "listening.hpp"
#include "poll_until.hpp"

namespace quillfen::common::test {

// The path comes from a preprocessor definition set by the build.
std::string server_path() { return QUILLFEN_SERVER_PATH; }

namespace {

Command server_command(const ServerOptions& options, const TempDir& files) {
  std::vector<std::string> argv = options.wrapper;
  if (options.as_nobody) {
    argv.insert(argv.end(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  argv.push_back(options.binary.value_or(server_path()));
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // NO_COLOR is set to the given value, or removed by its bare name. PATH comes next, and
  // options.env last, so its entries override both.
  std::vector<std::string> changes{options.no_color ? "NO_COLOR=" + *options.no_color
                                                    : std::string("NO_COLOR")};
  if (options.path) changes.push_back("PATH=" + *options.path);
  changes.insert(changes.end(), options.env.begin(), options.env.end());

  Command command(std::move(argv));
  command.env = environment_with(changes);
  command.output = Output::file(files.file("stdout"));
  command.error =
      options.errors_in_log ? Output::with_output() : Output::file(files.file("stderr"));
  return command;
}

}  // namespace

// files_ is declared before child_, so the folder exists when the command names its files. The
// server is also destroyed before the folder.
ServerProcess::ServerProcess(ServerOptions options) : stop_(options.stop) {
  child_.emplace(server_command(options, files_));
}

// Stopped with a 60-second limit for Stop::interrupt before the folder is removed.
ServerProcess::~ServerProcess() { stop(std::chrono::seconds(60)); }

std::string ServerProcess::log() const { return read_text_file(files_.file("stdout")); }
std::string ServerProcess::errors() const { return read_text_file(files_.file("stderr")); }

bool ServerProcess::wait_for_log(std::string_view needle, std::chrono::milliseconds limit) const {
  return poll_until([&] { return log().find(needle) != std::string::npos; }, limit);
}

std::optional<std::uint16_t> ServerProcess::wait_listening(std::string_view url,
                                                           std::chrono::milliseconds limit) {
  // The server logs that it listens before it binds, so the socket itself is looked for, in
  // /proc: a probe connection would be a session of its own in the server's log.
  constexpr std::string_view unix_scheme = "unix://";
  const bool on_unix = url.starts_with(unix_scheme);
  const std::string path = on_unix ? std::string(url.substr(unix_scheme.size())) : std::string();
  std::optional<std::uint16_t> port;
  poll_until(
      [&] {
        if (on_unix) {
          if (unix_listening(path)) port = 0;
        } else if (const auto where = listening_tcp(pid())) {
          port = where->port;
        }
        // The wait stops on a listening socket, a missing child, or an ended child; poll also
        // reaps the child.
        return port || !child_ || child_->poll();
      },
      limit);
  return port;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  if (!poll_until([&] { return child_->poll().has_value(); }, limit)) return std::nullopt;
  // The second poll returns the status stored when the child was reaped.
  return child_->poll();
}

void ServerProcess::send_signal(int signal) const {
  if (child_) child_->signal(signal);
}

bool ServerProcess::stop(std::chrono::milliseconds limit) {
  if (!child_) return true;
  bool in_time = true;
  switch (stop_) {
    case Stop::kill:
      break;
    case Stop::interrupt:
      // timed_out means SIGINT was not enough within the limit and the server was killed.
      in_time = !child_->stop(SIGINT, limit).timed_out;
      break;
  }
  // Kills and reaps one that still runs.
  child_.reset();
  // After the reset, further calls return true immediately.
  return in_time;
}

}  // namespace quillfen::common::test
