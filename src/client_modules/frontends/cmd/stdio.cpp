#include "client_modules/frontends/cmd/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "client_modules/frontends/cmd/own_description.hpp"
#include "support/fd_io.hpp"

namespace quillfen::client_modules::frontends::cmd {

struct StdinReader::Shared {
  boost::asio::any_io_executor executor;
  // In Mode::by_readiness, a description of our own for what `fd` reads, non-blocking, which
  // the event loop watches and every read goes through: `fd`'s own flags stay as our caller
  // set them.
  std::optional<boost::asio::posix::stream_descriptor> watched;
  // For a pipe or a socket: bytes the system said were waiting and no read has taken yet.
  // Reads of them need no look first, as nobody else reads our input.
  bool counts_waiting = false;
  std::size_t waiting = 0;
  // Keeps the executor's loop running while a read is under way; dropped under the lock.
  boost::asio::any_io_executor work;
  int fd;
  std::mutex mutex;
  std::condition_variable wake;
  bool thread_started = false;
  bool abandoned = false;  // the owner is gone: post nothing more
  Done pending;            // a requested read not yet taken by the thread
  std::array<std::uint8_t, buffer_size> buffer{};
};

namespace {

ReadOutcome read_once(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Whoever gave us the descriptor may have left it non-blocking.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      support::block_until_ready(fd, POLLIN);
      continue;
    }
    return Unexpected(errno);
  }
}

}  // namespace

StdinReader::StdinReader(boost::asio::any_io_executor executor, int fd)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = executor;
  shared_->fd = fd;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    mode_ = Mode::at_once;
    return;
  }
  // Without a description of our own (a socket, a pipe or terminal that cannot be opened
  // afresh) the reads go to the thread. The event loop refuses what it cannot watch: a device
  // without readiness (/dev/null, /dev/zero) reads at once.
  support::UniqueFd own = open_own_description(fd);
  if (!own) return;
  if (watch(executor, std::move(own))) {
    mode_ = Mode::by_readiness;
    shared_->counts_waiting = S_ISFIFO(st.st_mode);
  } else if (known && S_ISCHR(st.st_mode)) {
    mode_ = Mode::at_once;
  }
}

bool StdinReader::watch(const boost::asio::any_io_executor& executor, support::UniqueFd own) {
  boost::system::error_code ec;
  shared_->watched.emplace(executor);
  shared_->watched->assign(own.get(), ec);
  if (!ec) {
    own.release();
    return true;
  }
  shared_->watched.reset();
  return false;
}

StdinReader::~StdinReader() {
  std::lock_guard lock(shared_->mutex);
  shared_->abandoned = true;
  shared_->pending = nullptr;
  shared_->work = boost::asio::any_io_executor();
  shared_->wake.notify_one();
  if (shared_->watched) {
    // Ends a wait under way; its handler sees the abandonment and reads nothing.
    boost::system::error_code ignored;
    shared_->watched->close(ignored);
  }
}

void StdinReader::start(Done done) {
  switch (mode_) {
    case Mode::at_once:
      // No reading thread is ever started for such a descriptor, so the buffer is ours.
      done(read_once(shared_->fd, shared_->buffer));
      return;
    case Mode::by_readiness:
      start_when_readable(std::move(done));
      return;
    case Mode::by_thread:
      start_thread(std::move(done));
      return;
  }
}

bool StdinReader::has_waiting() const {
  switch (mode_) {
    case Mode::at_once:
      return true;
    case Mode::by_readiness:
      return shared_->waiting > 0;
    case Mode::by_thread:
      return false;
  }
  return false;
}

std::optional<ReadOutcome> StdinReader::read_waiting() {
  if (mode_ == Mode::at_once) return read_once(shared_->fd, shared_->buffer);
  return read_ready();
}

std::optional<ReadOutcome> StdinReader::read_ready() {
  const int own = shared_->watched->native_handle();
  for (;;) {
    const ssize_t n = ::read(own, shared_->buffer.data(), shared_->buffer.size());
    if (n > 0) {
      shared_->waiting -= std::min(shared_->waiting, static_cast<std::size_t>(n));
      return ReadOutcome(static_cast<std::size_t>(n));
    }
    shared_->waiting = 0;
    if (n == 0) return ReadOutcome(std::size_t{0});
    if (errno == EINTR) continue;
    // Whoever else reads this pipe or terminal took the bytes first: back to waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return ReadOutcome(Unexpected(errno));
  }
}

void StdinReader::start_when_readable(Done done) {
  // The wait alone would miss input that was already there when it began: the event loop
  // reports a change of readiness, not a level. So look first, without waiting.
  bool readable = shared_->waiting > 0;
  if (!readable) {
    const int own = shared_->watched->native_handle();
    pollfd p{own, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    readable = polled != 0;
    int count = 0;
    if (readable && shared_->counts_waiting && ::ioctl(own, FIONREAD, &count) == 0 && count > 0) {
      shared_->waiting = static_cast<std::size_t>(count);
    }
  }
  if (readable) {
    // Readable, at its end, or failed: the read does not wait and tells which.
    if (auto outcome = read_ready()) return done(std::move(*outcome));
  }
  shared_->watched->async_wait(
      boost::asio::posix::stream_descriptor::wait_read,
      [shared = shared_, this_reader = this,
       done = std::move(done)](const boost::system::error_code& ec) mutable {
        if (ec == boost::asio::error::operation_aborted || shared->abandoned) return;
        this_reader->start_when_readable(std::move(done));
      });
}

void StdinReader::start_thread(Done done) {
  std::unique_lock lock(shared_->mutex);
  shared_->pending = std::move(done);
  shared_->work =
      boost::asio::prefer(shared_->executor, boost::asio::execution::outstanding_work.tracked);
  if (!shared_->thread_started) {
    try {
      std::thread(reader_loop, shared_).detach();
      shared_->thread_started = true;
    } catch (const std::system_error& e) {
      auto failed = std::move(shared_->pending);
      shared_->pending = nullptr;
      shared_->work = boost::asio::any_io_executor();
      boost::asio::post(shared_->executor, [failed = std::move(failed), code = e.code().value()] {
        failed(Unexpected(code));
      });
      return;
    }
  }
  shared_->wake.notify_one();
}

std::span<const std::uint8_t> StdinReader::data(std::size_t n) const {
  return std::span<const std::uint8_t>(shared_->buffer).first(n);
}

void StdinReader::reader_loop(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->abandoned || shared->pending; });
    if (shared->abandoned) return;
    auto done = std::move(shared->pending);
    shared->pending = nullptr;
    // The buffer is ours until the completion is posted: the owner reads it only after that.
    lock.unlock();
    ReadOutcome outcome = read_once(shared->fd, shared->buffer);
    lock.lock();
    if (shared->abandoned) return;
    // Posting under the lock keeps the executor alive: the owner is destroyed before the
    // runtime, and its destructor takes this lock.
    boost::asio::post(shared->executor,
                      [done = std::move(done), outcome]() mutable { done(std::move(outcome)); });
    shared->work = boost::asio::any_io_executor();
  }
}

}  // namespace quillfen::client_modules::frontends::cmd
