/*
 * Runs the server binary and talks to it the way a client would. UnixServer starts the server on a
 * socket in its own temporary directory and waits until it listens. Each Client owns one State,
 * whose io_context drives the protocol library's reader and writer synchronously on the calling
 * thread, one call at a time, each bounded by a deadline. finish gathers the messages into a
 * Transcript up to Exit. The last helpers count the server's descriptors and children through
 * /proc.
 */
#include "harness.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files.hpp"
#include "proc_entries.hpp"

namespace quillfen::server::test {
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string probe_binary() { return QUILLFEN_SERVER_PROBE_PATH; }

// socket_path reads dir and process reads socket_path. This works because the members are declared
// in the order dir, socket_path, process. If the server does not listen in time, the constructor
// throws with the server's error output.
UnixServer::UnixServer(std::vector<std::string> extra_args, std::optional<std::string> path)
    : socket_path(dir.file("server.sock")), process([&] {
        ServerOptions o;
        o.args = extra_args;
        o.args.push_back("unix://" + socket_path);
        o.path = path;
        return o;
      }()) {
  if (!process.wait_listening("unix://" + socket_path, deadline)) {
    throw std::runtime_error("server did not start: " + process.errors());
  }
}

// Opening and closing a temporary ofstream creates the file, or empties it if it exists.
Release::~Release() { std::ofstream{path}; }

// Matches do not overlap, because the search resumes after each one: "aa" occurs once in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A code exists only when the last message is Exit. A transcript that ended at end of stream or on
// an error gives nullopt.
std::optional<std::int32_t> Transcript::exit_code() const {
  if (messages.empty()) return std::nullopt;
  if (auto* e = std::get_if<protocol::Exit>(&messages.back())) return e->code;
  return std::nullopt;
}

std::string Transcript::stdout_text() const {
  std::string s;
  for (const auto& m : messages) {
    if (auto* o = std::get_if<protocol::Stdout>(&m)) s.append(o->data.begin(), o->data.end());
  }
  return s;
}

std::string Transcript::stderr_text() const {
  std::string s;
  for (const auto& m : messages) {
    if (auto* o = std::get_if<protocol::Stderr>(&m)) s.append(o->data.begin(), o->data.end());
  }
  return s;
}

std::vector<std::size_t> Transcript::stdout_sizes() const {
  std::vector<std::size_t> sizes;
  for (const auto& m : messages) {
    if (auto* o = std::get_if<protocol::Stdout>(&m)) sizes.push_back(o->data.size());
  }
  return sizes;
}

using Socket = asio::generic::stream_protocol::socket;

struct Client::State {
  asio::io_context io;
  Socket socket{io};
  protocol::MessageReader<Socket> reader{socket};
  protocol::MessageWriter<Socket> writer{socket};

  /// Runs `task` to its end on this thread, or gives up at the deadline.
  bool run(asio::awaitable<void> task, std::chrono::milliseconds limit) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) io.run_one_until(end);
    if (done) return true;
    boost::system::error_code ignored;
    // On timeout, closing the socket cancels the pending operation, and io.run lets the task end.
    // This ensures the handler, which refers to the local done, has run before this frame returns.
    // The socket then stays closed.
    socket.close(ignored);
    io.restart();
    io.run();
    return false;
  }
};

Client::Client(std::unique_ptr<State> state, bool connected)
    : state_(std::move(state)), connected_(connected) {}
Client::Client(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::unix_socket(const std::string& path) {
  auto state = std::make_unique<State>();
  boost::system::error_code ec;
  // A failed connect is recorded in connected_ rather than thrown, so tests check connected().
  state->socket.connect(
      asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path)), ec);
  return Client(std::move(state), !ec);
}

Client Client::tcp(const std::string& address, std::uint16_t port) {
  auto state = std::make_unique<State>();
  boost::system::error_code ec;
  state->socket.connect(asio::generic::stream_protocol::endpoint(
                            asio::ip::tcp::endpoint(asio::ip::make_address(address), port)),
                        ec);
  return Client(std::move(state), !ec);
}

void Client::send(protocol::Protocol message) {
  auto* s = state_.get();
  bool ok = s->run(
      [](State* s, protocol::Protocol m) -> asio::awaitable<void> {
        auto sent = co_await s->writer.send_message(std::move(m));
        if (!sent) throw std::runtime_error("send failed: " + sent.error().text);
      }(s, std::move(message)),
      deadline);
  if (!ok) throw std::runtime_error("send timed out");
}

void Client::send_raw(const std::vector<std::uint8_t>& data) {
  // A blocking write outside the io loop, with no deadline.
  asio::write(state_->socket, asio::buffer(data));
}

void Client::shutdown_send() {
  boost::system::error_code ignored;
  state_->socket.shutdown(Socket::shutdown_send, ignored);
}

std::optional<protocol::Received> Client::receive(std::chrono::milliseconds limit) {
  std::optional<protocol::Received> out;
  auto* s = state_.get();
  s->run(
      [](State* s, std::optional<protocol::Received>& out) -> asio::awaitable<void> {
        // Writing to out by reference works because run returns only after the task has ended, on
        // the timeout path too.
        out = co_await s->reader.next_message();
      }(s, out),
      limit);
  return out;
}

Transcript Client::finish(std::chrono::milliseconds limit) {
  Transcript t;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The remaining time is kept at 1 ms or more, so a read is still tried once the limit has
    // passed.
    auto r = receive(std::max(left, 1ms));
    if (!r) {
      t.end = Transcript::End::timeout;
      return t;
    }
    if (r->is_end_of_stream()) {
      t.end = Transcript::End::end_of_stream;
      return t;
    }
    if (r->is_error()) {
      t.end = Transcript::End::error;
      t.error = r->error().text;
      return t;
    }
    // Exit is kept in messages, and the transcript stops there. Anything after it stays unread.
    t.messages.push_back(std::move(r->message()));
    if (std::holds_alternative<protocol::Exit>(t.messages.back())) {
      t.end = Transcript::End::exit;
      return t;
    }
  }
}

Transcript Client::run(const std::string& command, std::optional<std::string> user,
                       const std::vector<std::string>& input) {
  // The command and all input are sent without waiting for replies, and the sending side is not
  // shut down.
  send(protocol::Command{command, std::move(user)});
  for (const auto& chunk : input) send(protocol::Stdin{bytes(chunk)});
  return finish();
}

void Client::close() {
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

std::size_t open_descriptors(pid_t pid) { return common::test::proc_entries(pid, "fd"); }

namespace {

/// Children of `pid` whose state passes `counted`.
template <class F>
std::size_t children_where(pid_t pid, F counted) {
  std::size_t n = 0;
  std::error_code ec;
  // The error-code overloads end the walk, instead of throwing, when /proc cannot be listed.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = common::test::read_text_file(it->path().string() + "/stat");
    // The command name in parentheses may contain ')' or spaces, so parsing starts after the last
    // ')'. For "123 (sh) S 100 ...", state is 'S' and parent is 100.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid && counted(state)) ++n;
  }
  return n;
}

}  // namespace

std::size_t zombie_children(pid_t pid) {
  return children_where(pid, [](char state) { return state == 'Z'; });
}

std::size_t child_processes(pid_t pid) {
  return children_where(pid, [](char) { return true; });
}

bool have_ipv6_loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  // Binding to port 0 asks for any free port, so only the address itself can make it fail.
  if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

}  // namespace quillfen::server::test
