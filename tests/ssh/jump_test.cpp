// The client through a real OpenSSH jump host to a real server: both channel types, standard
// input, the host key check, the key loop, refused channels, a large transfer and the workers
// that the session task starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jump_host.hpp"

namespace quillfen::ssh::test {
namespace {

using client::test::Listener;
using client::test::pattern_bytes;
using client::test::write_file;
using common::test::Input;

// --- commands through both channel types --------------------------------------------------------

enum class Channel { streamlocal, tcpip };

struct CommandCase {
  const char* name;
  Channel channel;
  std::string command;
  std::string input;
  int status;
  std::string out;
  std::string err;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public JumpHost, public testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, RunThroughTheChannelWithTheirOutputAndStatus) {
  const auto& c = GetParam();
  std::string url = unix_url();
  std::optional<ListeningServer> tcp_server;
  if (c.channel == Channel::tcpip) {
    // The server binds a port the system picks, so no one can take it in between.
    tcp_server.emplace("tcp://127.0.0.1:0");
    ASSERT_TRUE(tcp_server->ready()) << tcp_server->log();
    url = "tcp://127.0.0.1:" + std::to_string(tcp_server->port());
  }
  ClientOptions options;
  options.input = Input::file(files_.file("input"));
  write_file(options.input.text_or_path, {c.input.begin(), c.input.end()});
  const auto result = run_jump({url, c.command}, options);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

const CommandCase command_cases[] = {
    {"streamlocal_exit_status", Channel::streamlocal, "echo through; exit 3", "", 3, "through\n",
     ""},
    {"tcpip_exit_status", Channel::tcpip, "echo through; exit 3", "", 3, "through\n", ""},
    {"streamlocal_stdin", Channel::streamlocal, "tr a-z A-Z", "hello jump\n", 0, "HELLO JUMP\n",
     ""},
    {"tcpip_stdin", Channel::tcpip, "tr a-z A-Z", "hello jump\n", 0, "HELLO JUMP\n", ""},
    {"streamlocal_stderr", Channel::streamlocal, "echo oops >&2; exit 1", "", 1, "", "oops\n"},
    {"tcpip_stderr", Channel::tcpip, "echo oops >&2; exit 1", "", 1, "", "oops\n"},
};
INSTANTIATE_TEST_SUITE_P(Ssh, Commands, testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JumpHost, TcpipChannelToAnIpv6AddressGivesTheJumpHostTheAddressWithoutBrackets) {
  if (!Listener::tcp("::1")) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  // The server binds a port the system picks, so no one can take it in between.
  ListeningServer server("tcp://[::1]:0");
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string url = "tcp://[::1]:" + std::to_string(server.port());
  const auto result = run_jump({url, "echo v6"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "v6\n");
}

// 16 MiB takes several windows of both channels and many of libssh2's packets. The sanitizer
// build is a debug build many times slower: 16 MiB took up to 34 s of the 60 s hang limit on a
// loaded machine there, so it sends a quarter, which still fills every buffer and window many
// times over, and keeps a wide margin.
#ifdef QUILLFEN_SANITIZED
constexpr std::size_t large_transfer = 4 << 20;
#else
constexpr std::size_t large_transfer = 16 << 20;
#endif

TEST_F(JumpHost, LargeTransferThroughCatArrivesByteForByte) {
  const auto input = pattern_bytes(large_transfer, 23);
  ClientOptions options;
  options.input = Input::file(files_.file("input"));
  write_file(options.input.text_or_path, input);
  const auto result = run_jump({unix_url(), "cat"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_TRUE(result.out == std::string(input.begin(), input.end())) << "output differs";
}

// --- channels the jump host refuses -------------------------------------------------------------

TEST_F(JumpHost, RefusedChannelsEndWithTheLibrarysTextAlone) {
  for (const char* url : {"unix:///nonexistent/quillfen.sock", "tcp://127.0.0.1:1"}) {
    const auto result = run_jump({url, "true"});
    EXPECT_EQ(result.status, 1) << url;
    EXPECT_EQ(report_chain(result.err),
              std::vector<std::string>{"Channel open failure (connect failed)"})
        << url << "\n"
        << result.err;
  }
  EXPECT_NE(sshd_.log().find("/nonexistent/quillfen.sock"), std::string::npos)
      << "the jump host was asked for the path as spelled";
}

// --- errors before any SSH traffic and of the connection
// ------------------------------------------

struct EarlyErrorCase {
  const char* name;
  std::string jump;  // "=": the fixture's jump host
  std::string url;
  std::string message;
};
void PrintTo(const EarlyErrorCase& c, std::ostream* os) { *os << c.name; }

class EarlyErrors : public JumpHost, public testing::WithParamInterface<EarlyErrorCase> {};

TEST_P(EarlyErrors, EndTheRunBeforeTheJumpHostIsContacted) {
  const auto& c = GetParam();
  const auto result = run({"-J", c.jump == "=" ? sshd_.jump() : c.jump, c.url, "true"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(report_chain(result.err), std::vector<std::string>{c.message}) << result.err;
  EXPECT_EQ(sshd_.log().find("Connection from"), std::string::npos)
      << "the jump host was contacted";
}

const EarlyErrorCase early_error_cases[] = {
    {"jump_text_without_at_sign", "127.0.0.1", "unix:///s", "No ssh host set"},
    {"empty_jump_text", "", "unix:///s", "No ssh host set"},
    {"tcp_url_without_port", "=", "tcp://127.0.0.1", "Failed to get port"},
    {"tcp_url_without_host", "=", "tcp:///s", "Failed to get host"},
};
INSTANTIATE_TEST_SUITE_P(Ssh, EarlyErrors, testing::ValuesIn(early_error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

/// Where the dynamic loader finds the SSH library; none when it does not.
std::optional<std::string> ssh_library_path() {
  void* handle = ::dlopen("libssh2.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  link_map* map = nullptr;
  std::optional<std::string> path;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  ::dlclose(handle);
  return path;
}

// The client loads the SSH library only for a jump host; one that cannot be loaded then ends
// the run with the loader's reason and the failed set-up, before the jump host is contacted.
TEST_F(JumpHost, LibraryThatCannotBeLoadedFailsTheSetUp) {
  const auto library = ssh_library_path();
  if (!library) GTEST_SKIP() << "the SSH library cannot be found from here";
  ClientOptions options;
  // A mount namespace of the client's own, where the library is an empty file.
  options.wrapper = {"/usr/bin/unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "/bin/sh",
                     "-c",
                     "mount --bind /dev/null \"$0\" && exec \"$@\"",
                     *library};
  const auto result = run_jump({unix_url(), "true"}, options);
  if (result.status == 126 || result.err.find("unshare: ") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << result.err;
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("error while loading shared libraries: "), std::string::npos)
      << result.err;
  EXPECT_EQ(report_chain(result.err), std::vector<std::string>{"Unable to initialise libssh2"})
      << result.err;
  EXPECT_EQ(sshd_.log().find("Connection from"), std::string::npos)
      << "the jump host was contacted";
}

TEST_F(JumpHost, ConnectionFailureIsTheSystemsTextAlone) {
  std::uint16_t port;
  {
    auto probe = Listener::tcp("127.0.0.1");
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  const auto result = run({"-J", "root@127.0.0.1:" + std::to_string(port), unix_url(), "true"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(report_chain(result.err), std::vector<std::string>{"Connection refused (os error 111)"})
      << result.err;
}

TEST_F(JumpHost, NameGoesThroughTheResolverAndEachAddressIsTried) {
  // localhost may stand for ::1 too, where the jump host does not listen.
  const std::string name = "[localhost]:" + std::to_string(sshd_.port());
  home_.write_known_hosts(name + " " + sshd_.host_key() + "\n");
  const auto result =
      run({"-J", "root@localhost:" + std::to_string(sshd_.port()), unix_url(), "echo resolved"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "resolved\n");
}

// --- the jump host's key ------------------------------------------------------------------------

enum class KnownHosts {
  bracketed_name,
  only_the_ecdsa_line,
  only_the_rsa_line,
  all_three_lines,
  revoked_beside_a_plain_line,
  revoked_with_another_host_name,
  another_key_revoked,
  cert_authority_with_the_hosts_key,
  hashed,
  among_other_lines,
  changed_key_beside_the_right_one,
  plain_name_for_another_port,
  changed_key,
  other_key_type,
  no_file,
};

struct HostKeyCase {
  const char* name;
  KnownHosts known;
  bool accepted;
};
void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.name; }

class HostKeys : public JumpHost, public testing::WithParamInterface<HostKeyCase> {};

TEST_P(HostKeys, AreCheckedBeforeAnyKeyFileIsRead) {
  const auto& c = GetParam();
  const std::string right = sshd_.known_hosts_line() + "\n";
  const std::string other_ed25519 = common::test::key_of(make_key("other", "ed25519").public_line);
  const std::string name = sshd_.known_hosts_name();
  switch (c.known) {
    case KnownHosts::bracketed_name:
      break;
    case KnownHosts::only_the_ecdsa_line:
      home_.write_known_hosts(name + " " + sshd_.host_key_of("ecdsa") + "\n");
      break;
    case KnownHosts::only_the_rsa_line:
      home_.write_known_hosts(name + " " + sshd_.host_key_of("rsa") + "\n");
      break;
    case KnownHosts::all_three_lines:
      home_.write_known_hosts(name + " " + sshd_.host_key_of("rsa") + "\n" + name + " " +
                              sshd_.host_key_of("ecdsa") + "\n" + right);
      break;
    case KnownHosts::revoked_beside_a_plain_line:
    case KnownHosts::revoked_with_another_host_name: {
      // Every key of the jump host, each plain and revoked.
      const std::string revoked_name =
          c.known == KnownHosts::revoked_beside_a_plain_line ? name : "*";
      std::string text;
      for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
        text += "@revoked " + revoked_name + " " + sshd_.host_key_of(type) + "\n";
        text += name + " " + sshd_.host_key_of(type) + "\n";
      }
      home_.write_known_hosts(text);
      break;
    }
    case KnownHosts::another_key_revoked:
      home_.write_known_hosts("@revoked " + name + " " + other_ed25519 + "\n" + right);
      break;
    case KnownHosts::cert_authority_with_the_hosts_key:
      home_.write_known_hosts("@cert-authority " + name + " " + sshd_.host_key() + "\n");
      break;
    case KnownHosts::hashed:
      ASSERT_TRUE(common::test::hash_known_hosts(home_.ssh_file("known_hosts")));
      ASSERT_EQ(client::test::read_text_file(home_.ssh_file("known_hosts")).rfind("|1|", 0), 0u);
      break;
    case KnownHosts::among_other_lines:
      home_.write_known_hosts("# hosts\n\notherhost " + other_ed25519 + "\n@cert-authority * " +
                              other_ed25519 + "\n" + right + "[127.0.0.1]:1 " + other_ed25519 +
                              "\n");
      break;
    case KnownHosts::changed_key_beside_the_right_one:
      home_.write_known_hosts(sshd_.known_hosts_name() + " " + other_ed25519 + "\n" + right);
      break;
    case KnownHosts::plain_name_for_another_port:
      home_.write_known_hosts(sshd_.address() + " " + sshd_.host_key() + "\n");
      break;
    case KnownHosts::changed_key:
      home_.write_known_hosts(sshd_.known_hosts_name() + " " + other_ed25519 + "\n");
      break;
    case KnownHosts::other_key_type:
      home_.write_known_hosts(sshd_.known_hosts_name() + " " +
                              common::test::key_of(make_key("rsa", "rsa").public_line) + "\n");
      break;
    case KnownHosts::no_file:
      std::filesystem::remove(home_.ssh_file("known_hosts"));
      break;
  }
  const auto result = run_jump({"-l", "3", unix_url(), "exit 5"});
  if (c.accepted) {
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_FALSE(lines_with(result.out, "Trying key: ").empty());
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(report_chain(result.err), std::vector<std::string>{"Unknown server key"})
        << result.err;
    EXPECT_TRUE(lines_with(result.out, "Trying key: ").empty()) << result.out;
  }
}

const HostKeyCase host_key_cases[] = {
    {"bracketed_name_for_the_port", KnownHosts::bracketed_name, true},
    // The jump host has ed25519, ecdsa and rsa keys; the types the file holds are offered first.
    {"only_the_ed25519_line_as_keyscan_gives_it", KnownHosts::bracketed_name, true},
    {"only_the_ecdsa_line", KnownHosts::only_the_ecdsa_line, true},
    {"all_three_lines", KnownHosts::all_three_lines, true},
    // libssh2 1.10 verifies RSA host keys only as ssh-rsa, which OpenSSH no longer offers.
    {"only_the_rsa_line", KnownHosts::only_the_rsa_line, false},
    {"revoked_beside_a_plain_line", KnownHosts::revoked_beside_a_plain_line, false},
    {"revoked_under_a_wildcard", KnownHosts::revoked_with_another_host_name, false},
    {"another_key_revoked", KnownHosts::another_key_revoked, true},
    {"cert_authority_line_is_no_host_key", KnownHosts::cert_authority_with_the_hosts_key, false},
    {"hashed_name", KnownHosts::hashed, true},
    {"among_comments_markers_and_other_hosts", KnownHosts::among_other_lines, true},
    {"changed_key_beside_the_right_one", KnownHosts::changed_key_beside_the_right_one, true},
    {"plain_name_for_another_port", KnownHosts::plain_name_for_another_port, false},
    {"changed_key", KnownHosts::changed_key, false},
    {"other_key_type", KnownHosts::other_key_type, false},
    {"no_known_hosts_file", KnownHosts::no_file, false},
};
INSTANTIATE_TEST_SUITE_P(Ssh, HostKeys, testing::ValuesIn(host_key_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Host names are compared without regard to case, hashed ones too: the name is lowered before
// the look-up and the hash.
struct NameCase {
  const char* name;
  const char* jump_host;
  const char* file_host;
  bool hashed;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class HostNames : public JumpHost, public testing::WithParamInterface<NameCase> {};

TEST_P(HostNames, AreLookedUpInLowerCase) {
  const auto& c = GetParam();
  const std::string port = std::to_string(sshd_.port());
  home_.write_known_hosts("[" + std::string(c.file_host) + "]:" + port + " " + sshd_.host_key() +
                          "\n");
  if (c.hashed) {
    ASSERT_TRUE(common::test::hash_known_hosts(home_.ssh_file("known_hosts")));
  }
  const auto result =
      run({"-J", "root@" + std::string(c.jump_host) + ":" + port, unix_url(), "exit 5"});
  EXPECT_EQ(result.status, 5) << result.err;
}

const NameCase name_cases[] = {
    {"upper_case_jump_host", "LOCALHOST", "localhost", false},
    {"mixed_case_jump_host_hashed_entry", "LocalHost", "localhost", true},
    {"upper_case_entry", "localhost", "LOCALHOST", false},
};
INSTANTIATE_TEST_SUITE_P(Ssh, HostNames, testing::ValuesIn(name_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// On port 22 the name is the plain host. The jump host takes an address of the loopback range
// of its own, so that port 22 is free there.
SshdFixture::Options on_port_22() {
  SshdFixture::Options options;
  const unsigned pid = static_cast<unsigned>(::getpid());
  options.address =
      "127.77." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + pid / 250 % 250);
  options.port = 22;
  return options;
}

class JumpHostOnPort22 : public JumpHost {
 protected:
  JumpHostOnPort22() : JumpHost(on_port_22()) {}
};

TEST_F(JumpHostOnPort22, IsKnownByItsPlainName) {
  ASSERT_EQ(sshd_.jump(), "root@" + sshd_.address());
  home_.write_known_hosts(sshd_.address() + " " + sshd_.host_key() + "\n");
  const auto result = run_jump({unix_url(), "exit 5"});
  EXPECT_EQ(result.status, 5) << result.err;
}

// --- the runtime's workers ----------------------------------------------------------------------

/// The processor time `pid` has used so far, user and system, in seconds.
double processor_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which ends with the last parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
  if (field.size() < 13) return -1;
  // utime and stime, the 14th and 15th fields of the line.
  const double ticks = std::stod(field[11]) + std::stod(field[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Workers : public JumpHost {
 protected:
  /// What `look` finds, given the pid of a client that runs on `cpus` (on any when none are
  /// given) and is in the middle of an exchange through the jump host: its first input has come
  /// back from `cat`, and it waits for more.
  template <class Look>
  auto in_exchange(const std::vector<int>& cpus, Look look)
      -> std::optional<decltype(look(pid_t{}))> {
    std::string list;
    for (const int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return {};
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return {};
    }
    ClientOptions o;
    o.input = Input::descriptor(input[0]);
    o.stdout_fd = output[1];
    if (!cpus.empty()) o.wrapper = {"/usr/bin/taskset", "-c", list};
    o.env.push_back(home_.env());
    // Errors only, so that standard output carries the command's bytes alone.
    ClientProcess client(files_, {"-l", "0", "-J", sshd_.jump(), unix_url(), "cat"}, o);
    ::close(input[0]);
    ::close(output[1]);
    std::optional<decltype(look(pid_t{}))> found;
    char echoed = 0;
    pollfd ready{output[0], POLLIN, 0};
    const int wait_ms = static_cast<int>(client::test::hang_limit.count() * 1000);
    if (::write(input[1], "x", 1) == 1 && ::poll(&ready, 1, wait_ms) == 1 &&
        ::read(output[0], &echoed, 1) == 1 && echoed == 'x') {
      found = look(client.pid());
    }
    ::close(input[1]);
    const auto result = client.wait();
    ::close(output[0]);
    EXPECT_EQ(result.status, 0) << result.err;
    return found;
  }

  std::size_t threads_in_exchange(const std::vector<int>& cpus) {
    return in_exchange(cpus, [](pid_t pid) { return client::test::thread_count(pid); }).value_or(0);
  }
};

// The session task runs on the workers, which start with it, one for each processor the
// client may run on.
TEST_F(Workers, OneForEachProcessorInTheAffinitySetOnceTheSessionRuns) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "the test runs on one processor only";
  const std::size_t on_one = threads_in_exchange({cpus.front()});
  const std::size_t on_all = threads_in_exchange(cpus);
  ASSERT_GT(on_one, 0u);
  EXPECT_EQ(on_all - on_one, cpus.size() - 1)
      << on_one << " threads on one processor, " << on_all << " on " << cpus.size();
}

// A session with nothing to do waits for its socket and its wake-up: two seconds of it cost
// the client no processor time worth the name. A loop that polled would take a processor's
// share of those seconds, which even a machine loaded many times over gives it in tenths of a
// second, while an idle client's stays at a few hundredths (its start-up is counted before).
TEST_F(Workers, AnIdleSessionTakesNoProcessorTime) {
  const auto used = in_exchange({}, [](pid_t pid) {
    const double before = processor_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return processor_seconds(pid) - before;
  });
  ASSERT_TRUE(used) << "the client did not get into the exchange";
  EXPECT_GE(*used, 0.0);
  EXPECT_LT(*used, 0.1) << "seconds of processor time while idle";
}

}  // namespace
}  // namespace quillfen::ssh::test
