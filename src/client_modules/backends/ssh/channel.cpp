#include "client_modules/backends/ssh/channel.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "client_modules/backends/ssh/libssh2_error.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Large enough that the stream, taking 64 KiB a read, comes back many times to bytes already in
// hand before the task must read on for it, and small beside the channel's window of 2 MiB,
// which still holds the peer back.
constexpr std::size_t carry_capacity = 1024 * 1024;

void remember(int& gone, int code) {
  if (gone == 0 && ends_session(code)) gone = code;
}

}  // namespace

Channel::Channel(LIBSSH2_CHANNEL* handle, const CallGate& gate)
    : handle_(handle), gate_(gate), carry_(carry_capacity), out_(send_capacity + try_write_bound) {}

error_code Channel::write_failure() const {
  if (write_error_ != 0) return make_libssh2_error(write_error_);
  if (failure_ != 0) return make_libssh2_error(failure_);
  return {};
}

error_code Channel::read_failure() const {
  if (read_error_ != 0) return make_libssh2_error(read_error_);
  if (failure_ != 0) return make_libssh2_error(failure_);
  return {};
}

bool Channel::start_read(std::vector<std::uint8_t> chunk, ChunkCompletion done, std::uint64_t id) {
  read_.emplace(Pending{std::move(chunk), std::move(done), id});
  settle_read();
  // Room again for reading ahead, which the compaction gives once half the buffer is taken.
  return read_stalled_ && (carried() == 0 || carry_begin_ >= carry_.size() / 2);
}

bool Channel::start_write(asio::const_buffer buffer, IoCompletion done, std::uint64_t id) {
  const bool idle = queued() == 0 && held_.empty();
  write_.emplace(PendingWrite{buffer, std::move(done), id});
  settle_write();
  return idle;
}

bool Channel::take_written(std::vector<std::uint8_t> bytes) {
  // The stream's thread counted these before it handed them over; bytes that can no longer go
  // out are forgotten with the count.
  if (write_failure()) {
    gauge_->unsent -= bytes.size();
    return false;
  }
  const bool idle = queued() == 0 && held_.empty();
  if (held_.empty()) compact_send_buffer(bytes.size());
  if (held_.empty() && out_.size() - out_end_ >= bytes.size()) {
    take_into_send_buffer(asio::buffer(bytes));
  } else {
    // The unsent bytes stay where they are while libssh2 holds a packet made of them; these
    // follow once there is room behind them.
    held_.insert(held_.end(), bytes.begin(), bytes.end());
  }
  return idle;
}

void Channel::cancel(std::uint64_t id) {
  if (read_ && read_->id == id) {
    read_->done.complete(asio::error::operation_aborted, std::move(read_->chunk));
    read_.reset();
  }
  if (write_ && write_->id == id) {
    write_->done.complete(asio::error::operation_aborted, 0);
    write_.reset();
  }
}

void Channel::close() {
  if (read_) cancel(read_->id);
  if (write_) cancel(write_->id);
  closing_ = true;
  if (handle_ == nullptr) closed_ = true;
}

std::size_t Channel::take_into_send_buffer(asio::const_buffer buffer, std::size_t limit) {
  if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
  const std::size_t end = std::min(limit, out_.size());
  const std::size_t n = std::min(buffer.size(), end - std::min(end, out_end_));
  if (n == 0) return 0;
  std::memcpy(out_.data() + out_end_, buffer.data(), n);
  out_end_ += n;
  return n;
}

void Channel::settle_read() {
  if (!read_) return;
  error_code error;
  std::vector<std::uint8_t>& chunk = read_->chunk;
  if (carried() > 0) {
    const std::size_t n = std::min(chunk.capacity(), carried());
    const auto from = carry_.begin() + static_cast<std::ptrdiff_t>(carry_begin_);
    chunk.assign(from, from + static_cast<std::ptrdiff_t>(n));
    carry_begin_ += n;
    if (carry_begin_ == carry_end_) carry_begin_ = carry_end_ = 0;
  } else if (eof_) {
  } else if (const auto failure = read_failure()) {
    error = failure;
  } else {
    return;
  }
  read_->done.complete(error, std::move(chunk));
  read_.reset();
}

void Channel::settle_write() {
  if (!write_) return;
  const error_code failure = write_failure();
  std::size_t n = 0;
  if (!failure) {
    // Bytes taken without waiting go first.
    if (!held_.empty()) return;
    n = take_into_send_buffer(write_->buffer, send_capacity);
    gauge_->unsent += n;
    if (n == 0 && write_->buffer.size() > 0) return;
  }
  write_->done.complete(failure, n);
  write_.reset();
}

// libssh2 refers to the unsent bytes after a call only while that call left a partly sent
// packet, which it must be given again as it was.
void Channel::compact_send_buffer(std::size_t room) {
  if (gate_.holds_packet(write_site())) return;
  if (out_begin_ == out_end_) {
    out_begin_ = out_end_ = 0;
  } else if (out_begin_ > 0 && (out_begin_ >= send_capacity / 2 || write_ || !held_.empty() ||
                                out_.size() - out_end_ < room)) {
    std::memmove(out_.data(), out_.data() + out_begin_, queued());
    out_end_ -= out_begin_;
    out_begin_ = 0;
  }
  if (!held_.empty() && out_.size() - out_end_ >= held_.size()) {
    take_into_send_buffer(asio::buffer(held_));
    held_.clear();
  }
}

bool Channel::pump(CallGate& gate, int& gone) {
  if (handle_ == nullptr || failure_ != 0) return false;
  const bool read = read_ahead(gate, gone);
  const bool sent = gone == 0 && send(gate, gone);
  return read || sent;
}

bool Channel::read_ahead(CallGate& gate, int& gone) {
  read_tried_ = true;
  // Once the stream is gone nothing is read ahead, but a read that left part of a window
  // adjustment unsent is called again.
  const bool wanted = !closing_ || gate.holds_packet(read_site());
  bool moved = false;
  while (wanted && !eof_ && read_error_ == 0 && gate.may_call(read_site())) {
    // Moving at most half the buffer, and only once half of it has been taken, keeps the
    // copying to a fraction of the bytes read.
    if (carry_end_ == carry_.size() && carry_begin_ >= carry_.size() / 2) {
      std::memmove(carry_.data(), carry_.data() + carry_begin_, carried());
      carry_end_ -= carry_begin_;
      carry_begin_ = 0;
    }
    const std::size_t room = carry_.size() - carry_end_;
    read_stalled_ = room == 0;
    if (room == 0) break;
    const ssize_t rc =
        libssh2_channel_read(handle_, reinterpret_cast<char*>(carry_.data() + carry_end_), room);
    if (gate.would_block(read_site(), rc)) break;
    if (rc > 0) {
      carry_end_ += static_cast<std::size_t>(rc);
      moved = true;
      settle_read();
      continue;
    }
    if (rc == 0 && libssh2_channel_eof(handle_) == 1) {
      eof_ = true;
      gauge_->peer_ended = true;
      moved = true;
    } else if (rc == 0) {
      // Nothing in hand and not the end: only the peer can bring more.
      gate.want(LIBSSH2_SESSION_BLOCK_INBOUND);
    } else {
      read_error_ = static_cast<int>(rc);
      remember(gone, read_error_);
      moved = true;
    }
    break;
  }
  settle_read();
  return moved;
}

void Channel::end_writing(int code) {
  write_error_ = code;
  gauge_->failure = code;
  gauge_->unsent -= queued() + held_.size();
  out_begin_ = out_end_ = 0;
  held_.clear();
}

bool Channel::send(CallGate& gate, int& gone) {
  bool moved = false;
  while (write_error_ == 0 && gate.may_call(write_site())) {
    compact_send_buffer();
    settle_write();
    if (queued() == 0) break;
    const ssize_t rc = libssh2_channel_write(
        handle_, reinterpret_cast<const char*>(out_.data() + out_begin_), queued());
    if (gate.would_block(write_site(), rc)) {
      window_blocked_ = (gate.last_directions() & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0;
      break;
    }
    if (rc < 0) {
      end_writing(static_cast<int>(rc));
      remember(gone, write_error_);
      moved = true;
      break;
    }
    if (rc == 0) {
      // The window is shut: only a window adjustment from the peer opens it.
      window_blocked_ = true;
      gate.want(LIBSSH2_SESSION_BLOCK_INBOUND);
      break;
    }
    window_blocked_ = false;
    out_begin_ += static_cast<std::size_t>(rc);
    gauge_->unsent -= static_cast<std::size_t>(rc);
    moved = true;
  }
  compact_send_buffer();
  settle_write();
  return moved;
}

bool Channel::try_free(CallGate& gate, int& gone) {
  if (!closing_ || closed_) return false;
  if (handle_ == nullptr) {
    closed_ = true;
    return true;
  }
  if ((queued() > 0 || !held_.empty()) && write_error_ == 0 && failure_ == 0) return false;
  if (!gate.may_call(close_site())) return false;
  // Sends end of data and the close, and waits for the peer's close.
  const int rc = libssh2_channel_free(handle_);
  if (gate.would_block(close_site(), rc)) return false;
  if (rc != 0) remember(gone, rc);
  handle_ = nullptr;
  closed_ = true;
  return true;
}

bool Channel::sending() const {
  return !closed_ && handle_ != nullptr && (queued() > 0 || !held_.empty()) && !write_failure();
}

bool Channel::could_progress(const CallGate& gate) const {
  if (handle_ == nullptr || failure_ != 0 || gate.packet_pending()) return false;
  if (!read_tried_ && !closing_) return true;
  const bool room = carry_end_ < carry_.size() || carry_begin_ >= carry_.size() / 2;
  const bool read_waits = !closing_ && room && !eof_ && read_error_ == 0;
  if (read_waits &&
      (libssh2_poll_channel_read(handle_, 0) > 0 || libssh2_channel_eof(handle_) == 1)) {
    return true;
  }
  const bool write_waits = queued() > 0 && window_blocked_ && write_error_ == 0;
  return write_waits && libssh2_channel_window_write(handle_) > 0;
}

void Channel::abandon(int code) {
  failure_ = code;
  if (write_error_ == 0) end_writing(code);
  settle_read();
  settle_write();
  handle_ = nullptr;
  if (closing_) closed_ = true;
}

}  // namespace quillfen::client_modules::backends::ssh
