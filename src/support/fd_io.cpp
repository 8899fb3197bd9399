/*
 * Implements the write policy described in fd_io.hpp on top of GatherCursor. write_gather loops
 * over writev, consumes what each call took and retries on EINTR. On a full descriptor it either
 * returns (the _now writers) or polls for POLLOUT and goes on (the _all writers). write_now and
 * write_all wrap one byte span as a cursor of a single piece.
 */
#include "support/fd_io.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace quillfen::support {

namespace {

// IOV_MAX is 1024 on both systems; a run longer than this goes out in several writes.
constexpr std::size_t iov_batch = 64;

// One writev of what remains; the bytes taken, or -1 with errno set.
ssize_t write_once(int fd, const GatherCursor& cursor) {
  // At most 64 entries go to one writev; the loop in write_gather sends whatever lies beyond them
  // in later calls.
  std::array<iovec, iov_batch> iov;
  const std::size_t count = cursor.fill(iov);
  return ::writev(fd, iov.data(), static_cast<int>(count));
}

enum class WhenFull { stop, wait };

Expected<void, int> write_gather(int fd, GatherCursor& cursor, WhenFull when_full) {
  while (!cursor.done()) {
    const ssize_t n = write_once(fd, cursor);
    if (n > 0) {
      cursor.consume(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return with bytes still remaining is handled like a full descriptor.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      switch (when_full) {
        case WhenFull::stop:
          return {};
        case WhenFull::wait:
          block_until_ready(fd, POLLOUT);
          continue;
      }
    }
    // Any other errno ends the write; the cursor keeps what earlier calls consumed.
    return Unexpected(errno);
  }
  return {};
}

}  // namespace

Expected<void, int> write_gather_now(int fd, GatherCursor& cursor) {
  return write_gather(fd, cursor, WhenFull::stop);
}

Expected<void, int> write_gather_all(int fd, GatherCursor& cursor) {
  return write_gather(fd, cursor, WhenFull::wait);
}

Expected<std::size_t, int> write_now(int fd, std::span<const std::uint8_t> bytes) {
  const Piece pieces[] = {bytes};
  GatherCursor cursor(pieces);
  const auto written = write_gather_now(fd, cursor);
  if (!written) return Unexpected(written.error());
  // The bytes taken now: 10000 bytes of which 4096 fit leave 5904 remaining, giving 4096.
  return bytes.size() - cursor.remaining();
}

Expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const Piece pieces[] = {bytes};
  GatherCursor cursor(pieces);
  return write_gather_all(fd, cursor);
}

void block_until_ready(int fd, short events) {
  pollfd ready{fd, events, 0};
  // Only an interrupted poll is retried; a ready, hung-up or failed descriptor returns, and the
  // next writev then reports the error.
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace quillfen::support
