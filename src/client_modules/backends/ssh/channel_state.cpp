#include "client_modules/backends/ssh/channel_state.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "client_modules/backends/ssh/libssh2_error.hpp"
#include "client_modules/backends/ssh/session_task.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// libssh2 hands out what it has in hand up to this much per read.
constexpr std::size_t carry_capacity = 64 * 1024;
// A few packets' worth: each call of libssh2 sends at most one packet of 32,700 bytes.
constexpr std::size_t send_capacity = 128 * 1024;

}  // namespace

ChannelState::ChannelState(LIBSSH2_CHANNEL* channel)
    : channel_(channel), carry_(carry_capacity), out_(send_capacity) {}

std::optional<error_code> ChannelState::read_failure(const SessionTask& task) const {
  if (read_error_) return read_error_;
  if (task.gone()) return make_libssh2_error(*task.gone());
  return std::nullopt;
}

std::optional<error_code> ChannelState::write_failure(const SessionTask& task) const {
  if (write_error_) return write_error_;
  if (task.gone()) return make_libssh2_error(*task.gone());
  return std::nullopt;
}

void ChannelState::start_read(SessionTask& task, asio::mutable_buffer buffer, IoCompletion done,
                              std::uint64_t id) {
  read_.emplace(PendingRead{buffer, std::move(done), id});
  settle_read();
  if (!read_) return;
  if (auto failure = read_failure(task)) {
    read_->done.complete(*failure, 0);
    read_.reset();
    return;
  }
  task.notify();
}

// Completes the pending read when the bytes carried, the end or an error can answer it.
void ChannelState::settle_read() {
  if (!read_) return;
  if (read_->buffer.size() == 0) {
    read_->done.complete(error_code(), 0);
  } else if (carried() > 0) {
    const std::size_t n = std::min(read_->buffer.size(), carried());
    std::memcpy(read_->buffer.data(), carry_.data() + carry_begin_, n);
    carry_begin_ += n;
    read_->done.complete(error_code(), n);
  } else if (eof_) {
    read_->done.complete(error_code(), 0);
  } else if (read_error_) {
    read_->done.complete(read_error_, 0);
  } else {
    return;
  }
  read_.reset();
}

std::size_t ChannelState::take_into_send_buffer(asio::const_buffer buffer) {
  if (out_begin_ > 0 && out_end_ == out_.size()) {
    // The bytes at the front are the ones libssh2 may be sending; moving them keeps them first.
    std::memmove(out_.data(), out_.data() + out_begin_, queued());
    out_end_ -= out_begin_;
    out_begin_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), out_.size() - out_end_);
  std::memcpy(out_.data() + out_end_, buffer.data(), n);
  out_end_ += n;
  return n;
}

void ChannelState::start_write(SessionTask& task, asio::const_buffer buffer, IoCompletion done,
                               std::uint64_t id) {
  if (auto failure = write_failure(task)) {
    done.complete(*failure, 0);
    return;
  }
  write_.emplace(PendingWrite{buffer, std::move(done), id});
  settle_write();
  task.notify();
}

void ChannelState::start_flush(SessionTask& task, FlushCompletion done, std::uint64_t id) {
  if (auto failure = write_failure(task)) {
    done.complete(*failure);
    return;
  }
  flush_.emplace(PendingFlush{std::move(done), id});
  settle_write();
  if (flush_) task.notify();
}

// Takes a pending write into the send buffer when it has room, and completes a pending flush
// once the buffer is empty.
void ChannelState::settle_write() {
  if (write_) {
    const std::size_t n = write_->buffer.size() == 0 ? 0 : take_into_send_buffer(write_->buffer);
    if (n > 0 || write_->buffer.size() == 0) {
      write_->done.complete(error_code(), n);
      write_.reset();
    }
  }
  if (flush_ && queued() == 0) {
    flush_->done.complete(error_code());
    flush_.reset();
  }
}

void ChannelState::cancel(std::uint64_t id) {
  if (read_ && read_->id == id) {
    read_->done.complete(asio::error::operation_aborted, 0);
    read_.reset();
  }
  if (write_ && write_->id == id) {
    write_->done.complete(asio::error::operation_aborted, 0);
    write_.reset();
  }
  if (flush_ && flush_->id == id) {
    flush_->done.complete(asio::error::operation_aborted);
    flush_.reset();
  }
}

void ChannelState::close(SessionTask& task) {
  if (read_) cancel(read_->id);
  if (write_) cancel(write_->id);
  if (flush_) cancel(flush_->id);
  closing_ = true;
  if (!channel_) closed_ = true;
  task.notify();
}

void ChannelState::attempt_io(SessionTask& task) {
  if (task.gone() || channel_ == nullptr) return;
  attempt_read(task);
  attempt_write(task);
}

void ChannelState::attempt_read(SessionTask& task) {
  CallGate& gate = task.gate();
  // A read that left part of a window adjustment unsent is called again even when its reader
  // has gone; what it reads is carried to the next read.
  const bool wanted = read_.has_value() || gate.holds_packet(read_site());
  if (!wanted || carried() > 0 || eof_ || read_error_ || !gate.may_call(read_site())) return;
  const ssize_t rc =
      libssh2_channel_read(channel_, reinterpret_cast<char*>(carry_.data()), carry_.size());
  if (gate.would_block(read_site(), rc)) return;
  if (rc > 0) {
    carry_begin_ = 0;
    carry_end_ = static_cast<std::size_t>(rc);
  } else if (rc == 0) {
    if (libssh2_channel_eof(channel_)) {
      eof_ = true;
    } else {
      // Nothing in hand and not the end: only the peer can bring more.
      gate.want(LIBSSH2_SESSION_BLOCK_INBOUND);
    }
  } else {
    read_error_ = make_libssh2_error(static_cast<int>(rc));
    if (ends_session(static_cast<int>(rc))) task.end_session(static_cast<int>(rc));
  }
  settle_read();
}

void ChannelState::attempt_write(SessionTask& task) {
  CallGate& gate = task.gate();
  while (queued() > 0 && !write_error_ && !task.gone() && gate.may_call(write_site())) {
    const ssize_t rc = libssh2_channel_write(
        channel_, reinterpret_cast<const char*>(out_.data() + out_begin_), queued());
    if (gate.would_block(write_site(), rc)) {
      window_blocked_ = (gate.last_directions() & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0;
      break;
    }
    if (rc < 0) {
      write_error_ = make_libssh2_error(static_cast<int>(rc));
      if (ends_session(static_cast<int>(rc))) task.end_session(static_cast<int>(rc));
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
    if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
    settle_write();
  }
  if (write_error_) fail_writes(write_error_);
}

void ChannelState::fail_writes(const error_code& failure) {
  if (write_) {
    write_->done.complete(failure, 0);
    write_.reset();
  }
  if (flush_) {
    flush_->done.complete(failure);
    flush_.reset();
  }
}

void ChannelState::attempt_close(SessionTask& task) {
  if (!closing_ || closed_) return;
  if (task.gone() || channel_ == nullptr) {
    closed_ = true;
    return;
  }
  if (queued() > 0 && !write_error_) return;
  CallGate& gate = task.gate();
  if (!gate.may_call(close_site())) return;
  // Sends end of data and the close, and waits for the peer's close.
  const int rc = libssh2_channel_free(channel_);
  if (gate.would_block(close_site(), rc)) return;
  if (rc != 0 && ends_session(rc)) task.end_session(rc);
  channel_ = nullptr;
  closed_ = true;
}

bool ChannelState::could_progress(const SessionTask& task) const {
  if (task.gone() || channel_ == nullptr || task.gate().packet_pending()) return false;
  if (read_ && carried() == 0 && !eof_ && !read_error_ &&
      (libssh2_poll_channel_read(channel_, 0) > 0 || libssh2_channel_eof(channel_) == 1)) {
    return true;
  }
  return queued() > 0 && window_blocked_ && !write_error_ &&
         libssh2_channel_window_write(channel_) > 0;
}

void ChannelState::abandon(int code) {
  const error_code failure = make_libssh2_error(code);
  if (read_ && carried() == 0 && !eof_) {
    read_->done.complete(failure, 0);
    read_.reset();
  }
  settle_read();
  fail_writes(failure);
  channel_ = nullptr;
  if (closing_) closed_ = true;
}

}  // namespace quillfen::client_modules::backends::ssh
