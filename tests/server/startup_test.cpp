// Start-up end to end: arguments, URL schemes, listeners, signals and colour.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "protocol/frame_codec.hpp"

#include "harness.hpp"

namespace quillfen::server::test {
namespace {

/// Replaces every "{dir}" in `text`.
std::string with_dir(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    // 5 is the length of "{dir}"; each search starts again from the front of the edited text.
    text.replace(at, 5, dir);
  }
  return text;
}

// status is the expected exit status: 2 in the argument-parsing cases, 1 where parsing passes but
// a later step fails.
struct FailCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> errors;  // on standard error
  std::vector<std::string> logged;  // on standard output
  std::vector<std::string> not_logged;
  // When set, a regular file holding "keep me" sits at the socket path before the start and must
  // be unchanged after it.
  bool regular_file_at_socket = false;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class StartFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(StartFails, WithStatusAndReport) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.regular_file_at_socket) std::ofstream(dir.file("s.sock")) << "keep me";
  ServerOptions o;
  for (const auto& a : c.args) o.args.push_back(with_dir(a, dir.path()));
  ServerProcess server(o);
  const auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  // Every failing case must end by exiting, not by a signal.
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), c.status) << server.errors();
  const std::string errors = server.errors(), log = server.log();
  for (const auto& e : c.errors) {
    EXPECT_NE(errors.find(with_dir(e, dir.path())), std::string::npos) << e << " in\n" << errors;
  }
  for (const auto& l : c.logged) {
    EXPECT_NE(log.find(with_dir(l, dir.path())), std::string::npos) << l << " in\n" << log;
  }
  for (const auto& l : c.not_logged) {
    // not_logged entries are not passed through with_dir, so they must not contain "{dir}".
    EXPECT_EQ(log.find(l), std::string::npos) << l << " in\n" << log;
  }
  if (c.status == 1) {
    // rfind with position 0 tests for a prefix: a status of 1 must come with standard error
    // beginning "Error: ".
    EXPECT_EQ(errors.rfind("Error: ", 0), 0u) << errors;
  }
  if (c.regular_file_at_socket) {
    std::ifstream in(dir.file("s.sock"));
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
  }
}

// Cases that fail before parsing the URL also must not log "Listening on" or "Parsed url"; those
// that fail at binding have already logged "Listening on".
const FailCase fail_cases[] = {
    {"no_arguments", {}, 2, {"SOCKET", "Usage:"}, {}, {"Listening on"}},
    {"log_level_256", {"-l", "256", "unix://{dir}/s.sock"}, 2, {"256"}, {}, {"Parsed url"}},
    {"negative_permission", {"-p", "-5", "unix://{dir}/s.sock"}, 2, {"Usage:"}, {}, {}},
    {"bare_path",
     {"{dir}/s.sock"},
     1,
     {"Failed to parse socket url", "relative URL without a base"},
     {},
     {"Listening on"}},
    {"other_scheme",
     {"udp://127.0.0.1:7000"},
     1,
     {"Unexpected protocol: udp"},
     {"ERROR Unexpected protocol: udp parsed_url=Url { scheme: \"udp\""},
     {"Listening on"}},
    {"other_scheme_at_level_0",
     {"-l", "0", "udp://127.0.0.1:7000"},
     1,
     {"Unexpected protocol: udp"},
     {"ERROR Unexpected protocol: udp"},
     {"Parsed url"}},
    {"tcp_without_port",
     {"tcp://127.0.0.1"},
     1,
     {"Port not found"},
     {"INFO Parsed url"},
     {"Listening on"}},
    {"tcp_without_host", {"tcp:///x"}, 1, {"Host not found"}, {}, {"Listening on"}},
    {"regular_file_at_path",
     {"unix://{dir}/s.sock"},
     1,
     {"Unix listener failed", "Failed to bind to socket", "Address already in use (os error 98)"},
     {"INFO Listening on: {dir}/s.sock"},
     {},
     true},
    {"path_too_long",
     {"unix://{dir}/" + std::string(100, 'a')},
     1,
     {"Unix listener failed", "Failed to bind to socket", "path must be shorter than SUN_LEN"},
     {},
     {}},
    {"missing_directory",
     {"unix://{dir}/no/such/s.sock"},
     1,
     {"Failed to bind to socket", "No such file or directory (os error 2)"},
     {},
     {}},
    // No path would bind a nameless abstract socket, which no file mode guards.
    {"unix_without_path",
     {"unix:"},
     1,
     {"Unix listener failed", "Failed to bind to socket", "No such file or directory (os error 2)"},
     {"INFO Listening on: \n"},
     {}},
    {"unix_host_without_path",
     {"unix://host"},
     1,
     {"Unix listener failed", "Failed to bind to socket", "No such file or directory (os error 2)"},
     {"INFO Listening on: \n"},
     {}},
    {"unresolvable_host",
     {"tcp://no-such-host.invalid:7000"},
     1,
     {"TCP listener failed", "Failed to bind to socket", "failed to lookup address information: "},
     {"INFO Listening on: no-such-host.invalid:7000"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartFails, ::testing::ValuesIn(fail_cases),
                         [](const auto& info) { return info.param.name; });

// At level 1, the failed bind on a regular file must leave the log empty.
TEST(StartFails, LogLinesAboveTheLevelAreNotWritten) {
  TempDir dir;
  std::ofstream(dir.file("s.sock")) << "x";
  ServerOptions o;
  o.args = {"-l", "1", "unix://" + (dir.file("s.sock"))};
  ServerProcess server(o);
  ASSERT_TRUE(server.wait_exit().has_value());
  EXPECT_EQ(server.log(), "");
}

struct ListenCase {
  std::string name;
  std::vector<std::string> args;
  std::string socket_file;  // relative to the directory; empty for TCP
  std::string logged;
  // Expected permission bits of the socket file, masked with 07777; nullopt skips the check.
  std::optional<mode_t> mode = std::nullopt;
  // When set, a socket file nobody listens on is left at the path before the start.
  bool old_socket_file = false;
  std::string logged_after = "INFO Thread finished thread_id=0";  // once the exchange is over
  mode_t umask = 022;                                             // the server's file-creation mask
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

/// The test's file-creation mask while it lives, for the processes the test starts.
class Umask {
 public:
  // umask returns the previous mask, which is kept so the destructor can put it back; the mask is
  // process-wide, so a server started while this object lives inherits it.
  explicit Umask(mode_t mask) : own_(::umask(mask)) {}
  ~Umask() { ::umask(own_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t own_;
};

class Listens : public ::testing::TestWithParam<ListenCase> {};

// Binds a Unix socket to the path and closes it without unlinking, which leaves a socket file with
// no listener; the path must fit in sun_path.
void leave_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_P(Listens, AndServes) {
  const auto& c = GetParam();
  // Only the IPv6 case expects a log line with "[".
  if (c.logged.find('[') != std::string::npos && !have_ipv6_loopback()) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  TempDir dir;
  if (c.old_socket_file) leave_socket_file(dir.file(c.socket_file));
  ServerOptions o;
  for (const auto& a : c.args) o.args.push_back(with_dir(a, dir.path()));
  // The lambda confines the Umask to the start of the server, so the test's own files afterwards
  // are made under its usual mask.
  const ServerProcess server = [&] {
    const Umask mask(c.umask);
    return ServerProcess(o);
  }();
  ASSERT_TRUE(server.wait_for_log(with_dir(c.logged, dir.path())))
      << server.log() << server.errors();

  std::optional<Client> client;
  if (!c.socket_file.empty()) {
    const std::string path = dir.file(c.socket_file);
    ASSERT_TRUE(eventually([&] {
      struct stat st;
      // 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, which the
      // 01232 cases rely on.
      return unix_listening(path) && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
             (!c.mode || (st.st_mode & 07777) == *c.mode);
    })) << path;
    client.emplace(Client::unix_socket(path));
  } else {
    std::optional<TcpListening> where;
    // With port 0 the port is chosen at bind time, so it is found from the server's listening
    // sockets by pid.
    ASSERT_TRUE(eventually([&] { return (where = listening_tcp(server.pid())).has_value(); }));
    client.emplace(Client::tcp(where->loopback, where->port));
  }
  ASSERT_TRUE(client->connected());
  const auto t = client->run("echo up");
  EXPECT_EQ(t.stdout_text(), "up\n");
  EXPECT_EQ(t.exit_code(), 0);
  EXPECT_TRUE(server.wait_for_log(c.logged_after)) << server.log();
}

// Permissions are read as decimal: 438 is 0666, and 4534 is 010666, whose bit above 07777 is
// dropped, giving 0666; "666" and "0666" both give 01232. Without -p the mode is 0777 less the
// mask, so 022 gives 0755 and 027 gives 0750; with -p 438 under mask 077 the file still ends at
// 0666.
const ListenCase listen_cases[] = {
    {"scheme_in_upper_case", {"UNIX://{dir}/s.sock"}, "s.sock", "INFO Listening on: {dir}/s.sock"},
    {"old_socket_file_replaced",
     {"unix://{dir}/s.sock"},
     "s.sock",
     "Listening on: {dir}/s.sock",
     std::nullopt,
     true},
    {"permission_438", {"-p", "438", "unix://{dir}/s.sock"}, "s.sock", "Listening on", 0666},
    {"permission_high_bits_dropped",
     {"-p", "4534", "unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     0666},
    {"permission_666_is_decimal",
     {"--permission", "666", "unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     01232},
    {"permission_0666_is_decimal",
     {"-p", "0666", "unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     01232},
    {"percent_escape_kept",
     {"unix://{dir}/a%20b.sock"},
     "a%20b.sock",
     "Listening on: {dir}/a%20b.sock"},
    {"tcp_port_0", {"-p", "438", "tcp://127.0.0.1:0"}, "", "INFO Listening on: 127.0.0.1:0"},
    {"tcp_by_name", {"tcp://localhost:0"}, "", "INFO Listening on: localhost:0"},
    {"tcp_ipv6_literal", {"tcp://[::1]:0"}, "", "INFO Listening on: [::1]:0"},
    {"log_level_9_is_trace",
     {"-l", "9", "unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     std::nullopt,
     false,
     "TRACE stdout: [117, 112, 10] thread_id=0 data=3"},
    // Without a permission the file has what binding under the server's mask gives.
    {"no_permission_mask_022", {"unix://{dir}/s.sock"}, "s.sock", "Listening on", 0755},
    {"no_permission_mask_000",
     {"unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     0777,
     false,
     "INFO Thread finished thread_id=0",
     0},
    {"no_permission_mask_027",
     {"unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     0750,
     false,
     "INFO Thread finished thread_id=0",
     027},
    {"permission_wider_than_the_mask",
     {"-p", "438", "unix://{dir}/s.sock"},
     "s.sock",
     "Listening on",
     0666,
     false,
     "INFO Thread finished thread_id=0",
     077},
};

INSTANTIATE_TEST_SUITE_P(Cases, Listens, ::testing::ValuesIn(listen_cases),
                         [](const auto& info) { return info.param.name; });

/// Connects to a Unix socket as nobody over and over, from before the server starts until it
/// is stopped, and on each connection it gets sends a Command.
class NobodyConnector {
 public:
  // The command is framed once, before the fork, so the child only has to write bytes it already
  // holds.
  NobodyConnector(const std::string& path, const protocol::Protocol& command) {
    protocol::WriterCore frame;
    EXPECT_TRUE(frame.append(command));
    const std::vector<std::uint8_t> bytes(frame.pending().begin(), frame.pending().end());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int report[2];
    // O_CLOEXEC keeps the pipe out of processes the test later starts; the child writes one byte
    // per connection it gets.
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      // Groups and gid are dropped before the uid, because once the uid is unprivileged they can
      // no longer be changed; failing any of them ends the child with status 2.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(2);
      }
      // Runs until killed, connecting again as soon as each attempt ends, whether it succeeded or
      // not.
      for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(3);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          (void)!::write(fd, bytes.data(), bytes.size());
          (void)!::write(report[1], "c", 1);
        }
        ::close(fd);
      }
    }
    ::close(report[1]);
    // The parent keeps only the read end, so reads see the end of file once the child is dead.
    report_ = report[0];
  }
  ~NobodyConnector() { stop(); }

  /// Stops it; how many connections it got.
  std::size_t stop() {
    // pid_ is reset to -1 below, so a second call, such as the destructor's, only returns the
    // count.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      // Only the kill may end it: it ending by itself means it never ran as nobody.
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
      char buffer[256];
      // Each byte read is one connection the child got.
      for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) got_ += n;
      ::close(report_);
    }
    return got_;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::size_t got_ = 0;
};

// The socket file admits nobody but its owner until it has the requested mode: another user
// connecting all through the start never reaches a command, which would run as root.
TEST(UnixSocketMode, AdmitsNoOtherUserBeforeItIsSet) {
#ifdef QUILLFEN_SANITIZED
  constexpr int starts = 3;  // each start of the sanitizer build costs many of the plain one
#else
  constexpr int starts = 10;
#endif
  // Each start gets a new directory, and the racer is already connecting before the server exists.
  for (int i = 0; i < starts; ++i) {
    TempDir dir;
    const std::string path = dir.file("s.sock"), ran = dir.file("ran");
    NobodyConnector racer(path, protocol::Command{"echo ran >" + ran, std::nullopt});
    ServerOptions o;
    // 384 is 0600.
    o.args = {"-p", "384", "unix://" + path};
    const ServerProcess server = [&] {
      // Mask 0 makes the socket file open to everyone when bound, so any moment before the server
      // sets 0600 would let the racer in.
      const Umask mask(0);
      return ServerProcess(o);
    }();
    ASSERT_TRUE(eventually([&] {
      struct stat st;
      return unix_listening(path) && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
    })) << server.log()
        << server.errors();
    // Zero connections means the racer never connected at any point of this start.
    EXPECT_EQ(racer.stop(), 0u) << "start " << i;
    // The owner is served, and by the time it is, a command the racer sent would have run.
    auto owner = Client::unix_socket(path);
    EXPECT_EQ(owner.run("echo up").stdout_text(), "up\n");
    struct stat st;
    // The file the racer's command would write must not exist.
    EXPECT_NE(::stat(ran.c_str(), &st), 0) << "a command of another user ran, start " << i;
  }
}

TEST(Signals, InterruptEndsAtOnceLeavingCommandsAndSocket) {
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  // exec keeps the shell's pid, so the echoed number is the pid of the running sleep.
  client.send(protocol::Command{"echo $$; exec sleep 30", std::nullopt});
  auto first = client.receive();
  ASSERT_TRUE(first && first->is_message());
  auto* out = std::get_if<protocol::Stdout>(&first->message());
  ASSERT_NE(out, nullptr);
  // stoi stops at the trailing newline.
  const pid_t command = std::stoi(std::string(out->data.begin(), out->data.end()));

  server.process.send_signal(SIGINT);
  const auto status = server.process.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(command, 0), 0) << "the command was stopped";
  struct stat st;
  // The socket file is left in place after the interrupt.
  EXPECT_EQ(::stat(server.socket_path.c_str(), &st), 0);
  ::kill(command, SIGKILL);
}

TEST(Signals, TerminateEndsByTheSignal) {
  UnixServer server;
  server.process.send_signal(SIGTERM);
  const auto status = server.process.wait_exit();
  ASSERT_TRUE(status.has_value());
  // Unlike SIGINT, which exits with status 0, SIGTERM ends the process by the signal itself.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

struct ColourCase {
  std::string name;
  // The NO_COLOR value the server is started with; nullopt leaves it unset.
  std::optional<std::string> no_color;
  bool colour;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class Colour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colour, FollowsNoColorInLogsOnly) {
  const auto& c = GetParam();
  ServerOptions o;
  // A udp URL makes the server fail at once, writing an ERROR log line and an error report, so
  // both streams have text to check without a listener.
  o.args = {"udp://x:1"};
  o.no_color = c.no_color;
  ServerProcess server(o);
  ASSERT_TRUE(server.wait_exit().has_value());
  // Only the log follows NO_COLOR: a non-empty value turns colour off, while empty and unset keep
  // it; standard error is coloured in every case.
  EXPECT_EQ(server.log().find("\x1b[") != std::string::npos, c.colour) << server.log();
  EXPECT_NE(server.errors().find("\x1b["), std::string::npos) << server.errors();
}

INSTANTIATE_TEST_SUITE_P(Cases, Colour,
                         ::testing::Values(ColourCase{"set", "1", false},
                                           ColourCase{"empty", "", true},
                                           ColourCase{"unset", std::nullopt, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::server::test
