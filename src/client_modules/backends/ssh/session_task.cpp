#include "client_modules/backends/ssh/session_task.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_modules/backends/ssh/channel.hpp"
#include "client_modules/backends/ssh/channel_stream.hpp"
#include "client_modules/backends/ssh/known_hosts.hpp"
#include "client_modules/backends/ssh/libssh2_error.hpp"
#include "client_modules/backends/ssh/streamlocal_request.hpp"
#include "client_modules/mod/tcp_connect.hpp"
#include "support/fault.hpp"
#include "support/log.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace asio = boost::asio;
namespace log = support::log;
using support::fail;
using support::Report;
using support::Result;

namespace {

// Passes in a row before the loop lets the strand's other handlers in (the streams' posts).
constexpr int max_passes = 64;

constexpr int disconnect_by_application = SSH_DISCONNECT_BY_APPLICATION;

void trace_record(LIBSSH2_SESSION*, void*, const char* data, std::size_t length) {
  log::library_record(log::Level::trace, std::string_view(data, length));
}

// The library's host-key methods in its default order of preference.
std::vector<std::string> host_key_methods(LIBSSH2_SESSION* session) {
  const char** methods = nullptr;
  const int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &methods);
  std::vector<std::string> order;
  if (count <= 0 || methods == nullptr) return order;
  order.assign(methods, methods + count);
  libssh2_free(session, static_cast<void*>(methods));
  return order;
}

LIBSSH2_CHANNEL* open_libssh2_channel(LIBSSH2_SESSION* session, const ChannelTarget& target,
                                      const std::string& request_data) {
  if (std::holds_alternative<StreamLocalTarget>(target)) {
    return libssh2_channel_open_ex(session, streamlocal_type, sizeof streamlocal_type - 1,
                                   LIBSSH2_CHANNEL_WINDOW_DEFAULT, LIBSSH2_CHANNEL_PACKET_DEFAULT,
                                   request_data.data(),
                                   static_cast<unsigned int>(request_data.size()));
  }
  const auto& tcp = std::get<DirectTcpipTarget>(target);
  return libssh2_channel_direct_tcpip_ex(session, tcp.host.c_str(), tcp.port, "0.0.0.0", 0);
}

template <class T, class Step, class Abandon>
class StepRequest final : public SessionTask::Request {
 public:
  StepRequest(Step step, Abandon abandon) : step_(std::move(step)), abandon_(std::move(abandon)) {}

  void answer_to(Completion<T> done, asio::any_io_executor caller) {
    done_.emplace(std::move(done));
    caller_ = std::move(caller);
  }

  bool attempt(SessionTask& task) override {
    std::optional<T> outcome = step_(task, static_cast<CallGate::Site>(this), caller_);
    if (!outcome) return false;
    done_->complete(std::move(*outcome));
    return true;
  }

  void abandon(const Report& why) override { done_->complete(abandon_(why)); }

 private:
  Step step_;
  Abandon abandon_;
  std::optional<Completion<T>> done_;
  asio::any_io_executor caller_;
};

// The initiation of a request. A class with a constructor of its own and not a lambda: g++ 12
// destroys a lambda (or an aggregate) that owns memory twice when it becomes a coroutine's
// argument, as the initiation of an operation awaited with use_awaitable does.
template <class T, class StepRequestType>
class SubmitRequest {
 public:
  SubmitRequest(std::shared_ptr<SessionTask> task, std::unique_ptr<StepRequestType> request)
      : task_(std::move(task)), request_(std::move(request)) {}
  SubmitRequest(SubmitRequest&&) noexcept = default;

  template <class Handler>
  void operator()(Handler handler) {
    const asio::any_io_executor caller = asio::get_associated_executor(handler);
    request_->answer_to(Completion<T>(std::move(handler), caller), caller);
    asio::post(task_->strand(), [task = task_, request = std::unique_ptr<SessionTask::Request>(
                                                   std::move(request_))]() mutable {
      task->submit(std::move(request));
    });
  }

 private:
  std::shared_ptr<SessionTask> task_;
  std::unique_ptr<StepRequestType> request_;
};

// The start of the task, a class for the same reason.
class StartSession {
 public:
  StartSession(std::shared_ptr<SessionTask> task, ConnectRequest request)
      : task_(std::move(task)), request_(std::move(request)) {}
  StartSession(StartSession&&) noexcept = default;

  template <class Handler>
  void operator()(Handler handler) {
    const asio::any_io_executor caller = asio::get_associated_executor(handler);
    task_->start(std::move(request_), Completion<Result<void>>(std::move(handler), caller));
  }

 private:
  std::shared_ptr<SessionTask> task_;
  ConnectRequest request_;
};

}  // namespace

SessionTask::SessionTask(Strand strand, support::BlockingPool& blocking)
    : strand_(std::move(strand)),
      blocking_(blocking),
      socket_(strand_),
      wake_timer_(strand_, asio::steady_timer::time_point::max()) {}

SessionTask::~SessionTask() { free_session(); }

asio::awaitable<Result<std::shared_ptr<SessionTask>>> SessionTask::connect(
    mod::ClientRuntime& runtime, ConnectRequest request) {
  std::shared_ptr<SessionTask> task(
      new SessionTask(asio::make_strand(runtime.worker_executor()), runtime.blocking_pool()));
  auto connected =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
          StartSession(task, std::move(request)), asio::use_awaitable);
  if (!connected) co_return Unexpected(std::move(connected).error());
  co_return task;
}

void SessionTask::start(ConnectRequest request, Completion<Result<void>> connected) {
  asio::co_spawn(strand_, run(shared_from_this(), std::move(request), std::move(connected)),
                 [](std::exception_ptr error) {
                   if (error) support::fatal_exception(error);
                 });
}

asio::awaitable<void> SessionTask::run(std::shared_ptr<SessionTask> self, ConnectRequest request,
                                       Completion<Result<void>> connected) {
  auto established = co_await self->establish(request);
  const bool up = established.has_value();
  connected.complete(std::move(established));
  if (up) co_await self->serve();
  self->ended_ = true;
  self->abandon_everything();
  self->free_session();
}

asio::awaitable<Result<void>> SessionTask::establish(const ConnectRequest& request) {
  auto socket = co_await mod::connect_host(blocking_, request.target.host, request.target.port);
  if (!socket) co_return Unexpected(std::move(socket).error());
  socket_ = std::move(*socket);
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) co_return Unexpected(Report::from_error_code(ec));
  // Every message of the command protocol is flushed on its own and waited for; with Nagle's
  // algorithm each small packet would wait for the peer's delayed acknowledgement.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);

  // Every setting is the library's default.
  session_ = libssh2_session_init_ex(PacketMemory::allocate, PacketMemory::release,
                                     PacketMemory::reallocate, &memory_);
  if (session_ == nullptr) co_return fail(describe_libssh2_error(LIBSSH2_ERROR_ALLOC));
  gate_ = CallGate(session_);
  libssh2_session_set_blocking(session_, 0);
  if (log::enabled(log::Level::trace)) {
    // Only a debug build of libssh2 emits trace records; any other ignores both calls.
    libssh2_trace_sethandler(session_, nullptr, trace_record);
    libssh2_trace(session_, ~0);
  }

  // The host-key types the file holds for the name go first: the library offers ECDSA before
  // ed25519, and a jump host with both keys would answer with the one the file may not hold.
  const KnownHosts known_hosts(session_, request.known_hosts);
  const std::vector<std::string> library_order = host_key_methods(session_);
  if (!library_order.empty()) {
    const std::string preference = host_key_preference(
        library_order, known_hosts.known_methods(request.known_hosts_name, library_order));
    libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, preference.c_str());
  }

  static constexpr char handshake_site = 0;
  for (;;) {
    const int rc = libssh2_session_handshake(session_, socket_.native_handle());
    if (!gate_.would_block(&handshake_site, rc)) {
      if (rc != 0) co_return fail(last_error_text(session_, rc));
      break;
    }
    const auto direction = (gate_.last_directions() & LIBSSH2_SESSION_BLOCK_OUTBOUND)
                               ? asio::socket_base::wait_write
                               : asio::socket_base::wait_read;
    auto [wait_error] = co_await socket_.async_wait(direction, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return Unexpected(Report::from_error_code(wait_error));
  }
  // The key exchange is done and nothing else has been sent: a key that is not known ends the
  // connection here, before any key file is read.
  if (known_hosts.verify(request.known_hosts_name) == HostKeyVerdict::reject) {
    co_return fail("Unknown server key");
  }
  co_return Result<void>();
}

asio::awaitable<void> SessionTask::serve() {
  int busy = 0;
  int idle = 0;
  for (;;) {
    const bool moved = pass();
    if (gone_ || finished()) co_return;
    if (moved) {
      idle = 0;
      if (++busy < max_passes) continue;
      // Bytes keep moving: the streams' posts get their turn on the strand before the next
      // passes.
      busy = 0;
      co_await asio::post(strand_, asio::use_awaitable);
      continue;
    }
    // A library that keeps saying a channel could go on without its calls doing so must not
    // make the loop spin: after a few such passes it waits like any other.
    if (another_pass() && ++idle < max_passes) continue;
    busy = idle = 0;
    co_await wait(gate_.wanted());
  }
}

// Channel reads and writes first, then the requests, then channel frees: a request's call may
// take in a channel's data or window, which another pass then finds (another_pass), while a
// free, which waits for the peer's close, has nothing after it that could take that close in.
bool SessionTask::pass() {
  gate_.start_pass();
  bool moved = false;
  int ended = 0;
  for (const auto& channel : channels_) {
    if (ended == 0) moved |= channel->pump(gate_, ended);
  }
  if (ended != 0) end_session(ended);
  for (auto it = requests_.begin(); it != requests_.end() && !gone_;) {
    if (gate_.may_call(it->get()) && (*it)->attempt(*this)) {
      it = requests_.erase(it);
      moved = true;
    } else {
      ++it;
    }
  }
  for (const auto& channel : channels_) {
    if (!gone_ && ended == 0) moved |= channel->try_free(gate_, ended);
  }
  if (ended != 0) end_session(ended);
  std::erase_if(channels_, [](const auto& channel) { return channel->closed(); });
  return moved;
}

bool SessionTask::another_pass() const {
  return std::any_of(channels_.begin(), channels_.end(),
                     [this](const auto& channel) { return channel->could_progress(gate_); });
}

bool SessionTask::channels_sending() const {
  return std::any_of(channels_.begin(), channels_.end(),
                     [](const auto& channel) { return channel->sending(); });
}

bool SessionTask::finished() const { return released_ && requests_.empty() && channels_.empty(); }

// A socket wait stays armed across passes until the socket is ready; it then wakes the loop,
// which looks at everything and arms it again if a call still waits for it.
asio::awaitable<void> SessionTask::wait(int directions) {
  const auto on_ready = [self = shared_from_this()](bool* armed) {
    return [self, armed](boost::system::error_code ec) {
      *armed = false;
      if (ec && ec != asio::error::operation_aborted && !self->gone_) {
        self->gone_ = LIBSSH2_ERROR_SOCKET_RECV;
        self->gone_text_ = Report::from_error_code(ec).message();
      }
      self->wake();
    };
  };
  if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) && !read_wait_armed_) {
    read_wait_armed_ = true;
    socket_.async_wait(asio::socket_base::wait_read, on_ready(&read_wait_armed_));
  }
  if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) && !write_wait_armed_) {
    write_wait_armed_ = true;
    socket_.async_wait(asio::socket_base::wait_write, on_ready(&write_wait_armed_));
  }
  if (std::exchange(woken_, false)) co_return;
  co_await wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void SessionTask::wake() {
  // A wake-up before the wait ends the next wait at once.
  if (wake_timer_.cancel() == 0) woken_ = true;
}

void SessionTask::end_session(int code) {
  if (gone_) return;
  gone_ = code;
  gone_text_ = last_error_text(session_, code);
}

void SessionTask::add_channel(std::shared_ptr<Channel> channel) {
  channels_.push_back(std::move(channel));
}

void SessionTask::abandon_everything() {
  const Report why(gone_ ? gone_text_ : describe_libssh2_error(LIBSSH2_ERROR_SOCKET_NONE));
  for (auto& request : requests_) request->abandon(why);
  requests_.clear();
  for (auto& channel : channels_) channel->abandon(gone_.value_or(LIBSSH2_ERROR_SOCKET_NONE));
  channels_.clear();
}

void SessionTask::free_session() {
  if (session_ != nullptr) {
    // With the socket shut, every send and receive fails at once, so freeing never waits on
    // the peer (channels still open would otherwise wait for its close).
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    for (int i = 0; i < 8 && libssh2_session_free(session_) == LIBSSH2_ERROR_EAGAIN; ++i) {
    }
    session_ = nullptr;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void SessionTask::submit(std::unique_ptr<Request> request) {
  if (ended_ || gone_ || session_ == nullptr) {
    request->abandon(
        Report(gone_ ? gone_text_ : describe_libssh2_error(LIBSSH2_ERROR_SOCKET_NONE)));
    return;
  }
  requests_.push_back(std::move(request));
  wake();
}

void SessionTask::release() {
  asio::post(strand_, [self = shared_from_this()] {
    self->released_ = true;
    self->wake();
  });
}

template <class T, class Step, class Abandon>
asio::awaitable<T> SessionTask::call(Step step, Abandon abandon) {
  using StepRequestType = StepRequest<T, Step, Abandon>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      SubmitRequest<T, StepRequestType>(
          shared_from_this(),
          std::make_unique<StepRequestType>(std::move(step), std::move(abandon))),
      asio::use_awaitable);
}

asio::awaitable<AuthResult> SessionTask::authenticate(std::string user, std::string key) {
  auto step = [user = std::move(user), key = std::move(key), first = true](
                  SessionTask& task, CallGate::Site site,
                  const asio::any_io_executor&) mutable -> std::optional<AuthResult> {
    LIBSSH2_SESSION* session = task.session();
    if (first) libssh2_session_set_last_error(session, 0, nullptr);
    // An empty passphrase rather than none: with none, OpenSSL would ask for one on the
    // terminal for an encrypted PEM file.
    const int rc = libssh2_userauth_publickey_frommemory(session, user.data(), user.size(), nullptr,
                                                         0, key.data(), key.size(), "");
    const bool first_call = std::exchange(first, false);
    if (task.gate().would_block(site, rc)) return std::nullopt;
    if (rc == 0) return AuthResult{AuthOutcome::accepted, {}};
    // The key file is taken apart before anything is sent, and the jump host's answer cannot
    // be in yet when the first call returns: an error of the first call is the loader's,
    // whatever its code (some of the decoder's failures give the library's generic -1, which
    // elsewhere means a dead socket), unless sending the request failed.
    const bool refusal =
        rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED;
    if (first_call && !refusal && rc != LIBSSH2_ERROR_SOCKET_SEND) {
      return AuthResult{AuthOutcome::load_failed, last_error_text(session, rc)};
    }
    if (ends_session(rc)) task.end_session(rc);
    return AuthResult{AuthOutcome::refused, {}};
  };
  return call<AuthResult>(std::move(step), [](const Report&) { return AuthResult{}; });
}

asio::awaitable<Result<mod::ByteStream>> SessionTask::open_channel(ChannelTarget target) {
  std::string request_data;
  if (const auto* local = std::get_if<StreamLocalTarget>(&target)) {
    request_data = streamlocal_request(local->path);
  }
  auto step = [target = std::move(target), request_data = std::move(request_data)](
                  SessionTask& task, CallGate::Site site,
                  const asio::any_io_executor& caller) -> std::optional<Result<mod::ByteStream>> {
    LIBSSH2_SESSION* session = task.session();
    LIBSSH2_CHANNEL* channel = open_libssh2_channel(session, target, request_data);
    const int rc = channel != nullptr ? 0 : libssh2_session_last_errno(session);
    if (task.gate().would_block(site, rc)) return std::nullopt;
    if (channel != nullptr) {
      return Result<mod::ByteStream>(make_channel_stream(task.shared_from_this(), channel, caller));
    }
    if (ends_session(rc)) task.end_session(rc);
    return Result<mod::ByteStream>(fail(last_error_text(session, rc)));
  };
  return call<Result<mod::ByteStream>>(
      std::move(step),
      [](const Report& why) -> Result<mod::ByteStream> { return Unexpected(why); });
}

asio::awaitable<Result<void>> SessionTask::disconnect() {
  auto step = [](SessionTask& task, CallGate::Site site,
                 const asio::any_io_executor&) -> std::optional<Result<void>> {
    // A flush completes before its bytes have left, so they go out ahead of the disconnect.
    if (task.channels_sending()) return std::nullopt;
    LIBSSH2_SESSION* session = task.session();
    const int rc = libssh2_session_disconnect_ex(session, disconnect_by_application, "", "Russian");
    if (task.gate().would_block(site, rc)) return std::nullopt;
    if (rc == 0) return Result<void>();
    if (ends_session(rc)) task.end_session(rc);
    return Result<void>(fail(last_error_text(session, rc)));
  };
  return call<Result<void>>(std::move(step),
                            [](const Report& why) -> Result<void> { return Unexpected(why); });
}

}  // namespace quillfen::client_modules::backends::ssh
