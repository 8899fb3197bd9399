// A VPP-like command-line socket for tests: listens on a Unix socket or a TCP port, takes one
// connection and plays a script of steps on it (script.hpp), then exits with status 0, or
// with 1 and the reason on standard error when the client did not answer as the script
// expects (2 on a usage error).
//
//   vpp_peer (--unix PATH | --tcp ADDRESS) [--record FILE] [--timeout SECONDS]
//            [--script FILE] [STEP]...
//
// --tcp takes a bare IP address (127.0.0.1, ::1) and listens on a free port of it. Once it
// listens it writes "listening on URL" and a line feed to standard output, URL being what a
// client is given: vpp:///path, vpp://127.0.0.1:port or vpp://[::1]:port. A socket left at
// the --unix path by an earlier run is replaced, and the peer removes its own when it ends
// (also on SIGINT and SIGTERM). --record writes every byte the client sent, in order, to FILE
// when the peer ends. --timeout bounds every single wait (default 20 seconds), so the peer
// never hangs.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "script.hpp"

namespace quillfen::vpp_peer::test {
namespace {

constexpr std::size_t reply_size = 2048;
constexpr unsigned char reply_head[] = {0xff, 0xfa, 24,  0, 'v',  'p', 'p',
                                        'c',  't',  'l', 0, 0xff, 0xf0};
// WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO TERMINAL-TYPE, DO NAWS, SB TERMINAL-TYPE SEND SE.
constexpr unsigned char negotiation[] = {0xff, 0xfb, 1,  0xff, 0xfb, 3,  0xff, 0xfd, 24,
                                         0xff, 0xfd, 31, 0xff, 0xfa, 24, 1,    0xff, 0xf0};

// Why the client's side of the dialogue is not what the script expects.
struct Failure {
  std::string reason;
};

struct Options {
  std::string unix_path;
  std::string tcp_address;
  std::string record_path;
  int timeout_ms = 20'000;
  std::vector<Step> steps;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "vpp_peer: %s\nusage: vpp_peer (--unix PATH | --tcp ADDRESS) [--record FILE] "
               "[--timeout SECONDS] [--script FILE] [STEP]...\n"
               "  --tcp takes an IP address without a port and listens on a free port of it\n",
               why.c_str());
  std::exit(2);
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void add_steps(Options& options, std::variant<std::vector<Step>, std::string> parsed) {
  if (auto* reason = std::get_if<std::string>(&parsed)) usage(*reason);
  for (auto& step : std::get<std::vector<Step>>(parsed)) options.steps.push_back(std::move(step));
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == "--unix" && has_value) {
      options.unix_path = argv[++i];
    } else if (word == "--tcp" && has_value) {
      options.tcp_address = argv[++i];
    } else if (word == "--record" && has_value) {
      options.record_path = argv[++i];
    } else if (word == "--timeout" && has_value) {
      options.timeout_ms = std::atoi(argv[++i]) * 1000;
      if (options.timeout_ms <= 0) usage("the timeout must be a positive number of seconds");
    } else if (word == "--script" && has_value) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) usage(std::string("cannot read ") + argv[i]);
      add_steps(options, parse_script(std::string(std::istreambuf_iterator<char>(in), {})));
    } else if (word.starts_with("--")) {
      usage("unknown option or missing value: " + word);
    } else {
      auto step = parse_step(word);
      if (auto* reason = std::get_if<std::string>(&step)) usage(*reason);
      options.steps.push_back(std::get<Step>(std::move(step)));
    }
  }
  if (options.unix_path.empty() == options.tcp_address.empty()) {
    usage("give exactly one of --unix and --tcp");
  }
  return options;
}

// A listening socket and the URL a client reaches it by.
struct Listening {
  int fd;
  std::string url;
};

// The socket file we bound, removed when the peer ends; a signal handler reads it.
char bound_path[sizeof(sockaddr_un::sun_path)];

void remove_bound_socket() {
  if (bound_path[0] != '\0') ::unlink(bound_path);
}

extern "C" void end_on_signal(int signal) {
  remove_bound_socket();
  ::_exit(128 + signal);
}

Listening listen_unix(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.front() != '/' || path.size() >= sizeof addr.sun_path) {
    usage("the Unix socket path must be absolute and shorter than sun_path");
  }
  // A socket an earlier run left behind goes; anything else at the path stays, and binding
  // then says why.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    throw Failure{"cannot listen on " + path + ": " + std::strerror(errno)};
  }
  std::memcpy(bound_path, path.data(), path.size());
  return {fd, "vpp://" + path};
}

Listening listen_tcp(const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length;
  int ok;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ok = ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  if (ok != 1) usage("not an IP address: " + address);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length)) {
    throw Failure{"cannot listen on " + address + ": " + std::strerror(errno)};
  }
  const unsigned port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  const std::string host = v6 ? "[" + address + "]" : address;
  return {fd, "vpp://" + host + ":" + std::to_string(port)};
}

void poll_ready(int fd, short events, int timeout_ms, const char* what) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return;
    if (r < 0 && errno == EINTR) continue;
    throw Failure{std::string("timed out waiting for ") + what};
  }
}

// The accepted connection; every byte the client sends is kept in `received`.
class Connection {
 public:
  Connection(int fd, int timeout_ms, std::string& received)
      : fd_(fd), timeout_ms_(timeout_ms), received_(received) {}
  ~Connection() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      poll_ready(fd_, POLLOUT, timeout_ms_, "the client to take our bytes");
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure{std::string("send: ") + std::strerror(errno)};
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Up to `max` bytes; empty at the end of the stream.
  std::string read_some(std::size_t max, const char* what) {
    std::string bytes(max, '\0');
    for (;;) {
      poll_ready(fd_, POLLIN, timeout_ms_, what);
      const ssize_t n = ::read(fd_, bytes.data(), max);
      if (n < 0 && errno == EINTR) continue;
      // A client that closes with bytes of ours unread resets the connection: its end too.
      if (n < 0 && errno != ECONNRESET) throw Failure{std::string("read: ") + std::strerror(errno)};
      bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      received_ += bytes;
      return bytes;
    }
  }

  std::string read_exact(std::size_t n, const char* what) {
    std::string bytes;
    while (bytes.size() < n) {
      const std::string more = read_some(n - bytes.size(), what);
      if (more.empty()) {
        throw Failure{std::string("the client closed while we waited for ") + what + " after \"" +
                      shown(bytes) + "\""};
      }
      bytes += more;
    }
    return bytes;
  }

  // Reads until the client closes; what it sends meanwhile is an error.
  void read_to_end(const char* after) {
    std::string extra;
    for (std::string more; !(more = read_some(4096, "the client to close")).empty();) extra += more;
    if (!extra.empty()) {
      throw Failure{std::string("the client sent more ") + after + ": \"" + shown(extra) + "\""};
    }
  }

  // A close with bytes of the client's unread resets a TCP connection, and a reset discards
  // what our system has not yet handed to the client's: wait until it has taken everything.
  // A Unix socket hands every byte over at once.
  void wait_until_taken() {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain == AF_UNIX) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (int unsent = 0; ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0;) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw Failure{"timed out waiting for the client to take our bytes"};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void shut_down_sending() { ::shutdown(fd_, SHUT_WR); }
  void shut_down_receiving() { ::shutdown(fd_, SHUT_RD); }

 private:
  int fd_;
  int timeout_ms_;
  std::string& received_;
};

void expect_terminal_type(Connection& connection) {
  const std::string reply = connection.read_exact(reply_size, "the terminal type");
  const std::string_view head(reinterpret_cast<const char*>(reply_head), sizeof reply_head);
  if (!reply.starts_with(head)) {
    throw Failure{"the terminal type is not vppctl: \"" +
                  shown(std::string_view(reply).substr(0, sizeof reply_head)) + "\""};
  }
  if (reply.find_first_not_of('\0', sizeof reply_head) != std::string::npos) {
    throw Failure{"the terminal-type reply is not padded with zero bytes"};
  }
}

void expect_command(Connection& connection, const std::string& command) {
  std::string line;
  while (!line.ends_with('\n')) {
    if (line.size() > 4096) throw Failure{"no line feed after 4096 bytes of command"};
    line += connection.read_exact(1, "the command line");
  }
  line.pop_back();
  if (line != command) {
    throw Failure{"the command line is \"" + shown(line) + "\", not \"" + shown(command) + "\""};
  }
}

void play(Connection& connection, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    switch (step.verb) {
      case Verb::negotiate:
        connection.send({reinterpret_cast<const char*>(negotiation), sizeof negotiation});
        expect_terminal_type(connection);
        break;
      case Verb::send:
        connection.send(step.argument);
        break;
      case Verb::send_text:
        connection.send(generated_text(std::stoul(step.argument)));
        break;
      case Verb::expect_terminal_type:
        expect_terminal_type(connection);
        break;
      case Verb::expect_command:
        expect_command(connection, step.argument);
        break;
      case Verb::expect_quit: {
        const std::string quit = connection.read_exact(5, "quit");
        if (quit != "quit\n") throw Failure{"expected quit, got \"" + shown(quit) + "\""};
        break;
      }
      case Verb::close:
        connection.shut_down_sending();
        connection.read_to_end("after we closed");
        return;
      case Verb::expect_end:
        connection.read_to_end("before it closed");
        return;
      case Verb::refuse_input:
        connection.shut_down_receiving();
        break;
      case Verb::drop:
        connection.wait_until_taken();
        return;
    }
  }
}

int run(const Options& options, std::string& received) {
  const Listening listening =
      options.unix_path.empty() ? listen_tcp(options.tcp_address) : listen_unix(options.unix_path);
  std::printf("listening on %s\n", listening.url.c_str());
  std::fflush(stdout);
  poll_ready(listening.fd, POLLIN, options.timeout_ms, "the client to connect");
  const int fd = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listening.fd);
  if (fd < 0) throw Failure{std::string("accept: ") + std::strerror(errno)};
  Connection connection(fd, options.timeout_ms, received);
  play(connection, options.steps);
  return 0;
}

}  // namespace
}  // namespace quillfen::vpp_peer::test

int main(int argc, char** argv) {
  using namespace quillfen::vpp_peer::test;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, end_on_signal);
  std::signal(SIGTERM, end_on_signal);
  const Options options = parse_options(argc, argv);
  std::string received;
  int status = 0;
  try {
    status = run(options, received);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "vpp_peer: %s\n", failure.reason.c_str());
    status = 1;
  }
  remove_bound_socket();
  if (!options.record_path.empty()) {
    std::ofstream(options.record_path, std::ios::binary) << received;
  }
  return status;
}
