/*
 * Starts the VPP-like peer binary as a child process for a test, learns its URL from the first
 * line it writes, and later collects its exit status, standard error and the record of bytes it
 * received. The constructor sends the peer's standard output into a pipe, and its standard error
 * and record into numbered files in the test's temporary directory. wait reads those files only
 * after the child has ended. The free functions build the step list and test names that tests pass
 * along with it.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"
#include "support/pipe.hpp"

namespace quillfen::vpp_peer::test {
namespace {

// Longer than the peer's own bound on each wait, so that the peer reports first.
constexpr std::chrono::seconds start_limit{30};
constexpr std::chrono::seconds end_limit{60};

// The first line the peer writes, without its line feed; empty when none comes in time.
std::string read_line(int fd) {
  // Reads one byte at a time so nothing past the line is taken from the pipe; a timeout, end of
  // file or read error each give an empty line.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (!line.ends_with('\n')) {
    // The time left is recomputed on each byte, so the whole line shares the single start_limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c;
    if (::read(fd, &c, 1) != 1) return {};
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

std::string peer_binary() { return QUILLFEN_VPP_PEER_PATH; }

std::vector<std::string> answer_then_close(std::size_t size) {
  return {"negotiate",   "send vpp# ", "expect-command show", "send-text " + std::to_string(size),
          "expect-quit", "drop"};
}

std::string transport_name(Transport transport) {
  switch (transport) {
    case Transport::unix_socket:
      return "unix";
    case Transport::tcp:
      return "tcp";
  }
  return "unknown";
}

std::string case_name(const std::string& name, Transport transport) {
  return name + "_" + transport_name(transport);
}

PeerProcess::PeerProcess(const common::test::TempDir& dir, const PeerSocket& socket,
                         const std::vector<std::string>& steps) {
  // Numbers each peer of the process so two peers in one directory get separate error and record
  // files, e.g. peer-err-1 and peer-err-2.
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  err_path_ = dir.file("peer-err-" + tag);
  record_path_ = dir.file("peer-received-" + tag);

  auto out = support::make_pipe();
  if (!out) {
    ADD_FAILURE() << "pipe: " << std::strerror(out.error());
    return;
  }
  common::test::Command command{
      {peer_binary(), socket.option, socket.value, "--record", record_path_}};
  command.argv.insert(command.argv.end(), steps.begin(), steps.end());
  command.output = common::test::Output::descriptor(out->write.get());
  command.error = common::test::Output::file(err_path_);
  try {
    peer_.emplace(command);
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
    return;
  }
  // The peer holds its own copy: the pipe ends when the peer closes its standard output.
  out->write.reset();
  stdout_fd_ = out->read.release();
  // An empty or unexpected line leaves url_ empty, which VppRun checks before starting a client.
  const std::string line = read_line(stdout_fd_);
  constexpr std::string_view prefix = "listening on ";
  if (!line.starts_with(prefix)) {
    ADD_FAILURE() << "the VPP peer did not come up: " << common::test::read_text_file(err_path_);
    return;
  }
  url_ = line.substr(prefix.size());
}

PeerProcess::~PeerProcess() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

PeerOutcome PeerProcess::wait() {
  PeerOutcome outcome;
  if (!peer_) return outcome;
  const auto done = peer_->wait(end_limit);
  // Once reset, a second wait returns the default outcome with status -1.
  peer_.reset();
  if (done.timed_out) ADD_FAILURE() << "the VPP peer did not end";
  outcome.status = done.timed_out ? -1 : done.status();
  outcome.err = common::test::read_text_file(err_path_);
  outcome.received = common::test::read_text_file(record_path_);
  return outcome;
}

}  // namespace quillfen::vpp_peer::test
