#include "bin/server/child.hpp"

#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

namespace quillfen::server {
using support::UniqueFd;
namespace asio = boost::asio;
namespace {

/// waitpid without blocking: 1 reaped, 0 still running, -1 failed (errno set).
int try_reap(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void reap_when_ended(std::shared_ptr<asio::posix::stream_descriptor> watch, pid_t pid) {
  int status = 0;
  const int r = try_reap(pid, status);
  // Reaped now, or gone already (ECHILD): nothing more to wait for.
  if (r != 0) return;
  auto& w = *watch;
  w.async_wait(asio::posix::descriptor_base::wait_read,
               [watch = std::move(watch), pid](const boost::system::error_code& ec) mutable {
                 // Aborted only when the runtime shuts down, which ends the process.
                 if (ec == asio::error::operation_aborted) return;
                 reap_when_ended(std::move(watch), pid);
               });
}

/// A child the reaper cannot watch yet, and the timer it is looked at by.
struct Unwatched {
  asio::steady_timer timer;
  UniqueFd exit_watch;
  pid_t pid;
};

/// How often a child without a watch is looked at: it only happens while the system refuses
/// to let the runtime watch one more descriptor.
constexpr auto unwatched_period = std::chrono::milliseconds(200);

void reap_unwatched(std::shared_ptr<Unwatched> child) {
  int status = 0;
  if (try_reap(child->pid, status) != 0) return;
  asio::posix::stream_descriptor watch(child->timer.get_executor());
  boost::system::error_code ec;
  watch.assign(child->exit_watch.get(), ec);
  if (!ec) {
    child->exit_watch.release();
    reap_when_ended(std::make_shared<asio::posix::stream_descriptor>(std::move(watch)), child->pid);
    return;
  }
  auto& timer = child->timer;
  timer.expires_after(unwatched_period);
  timer.async_wait([child = std::move(child)](const boost::system::error_code& ec) mutable {
    if (ec == asio::error::operation_aborted) return;
    reap_unwatched(std::move(child));
  });
}

}  // namespace

Child::Child(const asio::any_io_executor& executor, pid_t pid, UniqueFd exit_watch)
    : pid_(pid), watch_(executor) {
  boost::system::error_code ec;
  watch_.assign(exit_watch.get(), ec);
  if (ec) {
    watch_error_ = ec;
    unwatched_ = std::move(exit_watch);
  } else {
    exit_watch.release();
  }
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      watch_(std::move(other.watch_)),
      unwatched_(std::move(other.unwatched_)),
      watch_error_(other.watch_error_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

Child::~Child() {
  if (reaped_) return;
  if (watch_.is_open()) {
    Reaper::adopt(pid_, std::move(watch_));
  } else if (unwatched_) {
    Reaper::adopt_unwatched(watch_.get_executor(), pid_, std::move(unwatched_));
  }
}

asio::awaitable<Expected<int, std::error_code>> Child::wait() {
  while (!reaped_) {
    const int r = try_reap(pid_, status_);
    if (r < 0) co_return Unexpected(std::error_code(errno, std::system_category()));
    if (r > 0) {
      reaped_ = true;
      break;
    }
    auto [ec] = co_await watch_.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(ec);
  }
  co_return status_;
}

void reap_ending(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Reaper::adopt(pid_t pid, asio::posix::stream_descriptor watch) {
  reap_when_ended(std::make_shared<asio::posix::stream_descriptor>(std::move(watch)), pid);
}

void Reaper::adopt_unwatched(const asio::any_io_executor& executor, pid_t pid,
                             UniqueFd exit_watch) {
  reap_unwatched(std::make_shared<Unwatched>(
      Unwatched{asio::steady_timer(executor), std::move(exit_watch), pid}));
}

}  // namespace quillfen::server
