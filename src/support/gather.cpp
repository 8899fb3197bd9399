#include "support/gather.hpp"

#include <limits.h>
#include <poll.h>

#include <array>
#include <cassert>
#include <cerrno>

namespace quillfen::support {

namespace {

// IOV_MAX is 1024 on both systems; a run longer than this goes out in several writes.
constexpr std::size_t iov_batch = 64;

// One writev of what remains; the bytes taken, or -1 with errno set.
ssize_t write_once(int fd, const GatherCursor& cursor) {
  std::array<iovec, iov_batch> iov;
  const std::size_t count = cursor.fill(iov);
  return ::writev(fd, iov.data(), static_cast<int>(count));
}

}  // namespace

GatherCursor::GatherCursor(std::span<const Piece> pieces) : pieces_(pieces) {
  for (const auto& piece : pieces_) remaining_ += piece.size();
}

std::size_t GatherCursor::fill(std::span<iovec> out) const {
  std::size_t used = 0;
  std::size_t offset = offset_;
  for (std::size_t i = index_; i < pieces_.size() && used < out.size(); ++i, offset = 0) {
    const Piece rest = pieces_[i].subspan(offset);
    if (rest.empty()) continue;
    out[used++] = iovec{const_cast<std::uint8_t*>(rest.data()), rest.size()};
  }
  return used;
}

void GatherCursor::consume(std::size_t n) {
  assert(n <= remaining_);
  remaining_ -= n;
  while (n > 0 || (index_ < pieces_.size() && offset_ == pieces_[index_].size())) {
    const std::size_t left = pieces_[index_].size() - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    ++index_;
    offset_ = 0;
  }
}

void GatherCursor::copy_rest(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + remaining_);
  std::size_t offset = offset_;
  for (std::size_t i = index_; i < pieces_.size(); ++i, offset = 0) {
    const Piece rest = pieces_[i].subspan(offset);
    out.insert(out.end(), rest.begin(), rest.end());
  }
}

Expected<void, int> write_gather_now(int fd, GatherCursor& cursor) {
  while (!cursor.done()) {
    const ssize_t n = write_once(fd, cursor);
    if (n > 0) {
      cursor.consume(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Unexpected(errno);
  }
  return {};
}

Expected<void, int> write_gather_all(int fd, GatherCursor& cursor) {
  while (!cursor.done()) {
    const ssize_t n = write_once(fd, cursor);
    if (n >= 0) {
      cursor.consume(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The descriptor was left non-blocking by whoever gave it to us.
      pollfd ready{fd, POLLOUT, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return Unexpected(errno);
  }
  return {};
}

}  // namespace quillfen::support
