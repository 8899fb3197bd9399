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

std::optional<ChannelState::ReadAnswer> ChannelState::answer_read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return ReadAnswer{};
  if (carried() > 0) {
    const std::size_t n = std::min(buffer.size(), carried());
    std::memcpy(buffer.data(), carry_.data() + carry_begin_, n);
    // Only the task moves the bounds back: libssh2 may be writing past carry_end_ now.
    carry_begin_ += n;
    return ReadAnswer{error_code(), n};
  }
  if (eof_) return ReadAnswer{};
  if (read_error_) return ReadAnswer{read_error_, 0};
  if (failure_) return ReadAnswer{failure_, 0};
  return std::nullopt;
}

// Appends what fits at the end; the bytes before it may be in libssh2's hands, so nothing is
// moved, and the buffer starts over only once the task has sent all of it.
std::size_t ChannelState::take_into_send_buffer(asio::const_buffer buffer) {
  const std::size_t n = std::min(buffer.size(), out_.size() - out_end_);
  std::memcpy(out_.data() + out_end_, buffer.data(), n);
  out_end_ += n;
  return n;
}

bool ChannelState::read_here(asio::mutable_buffer buffer, IoCompletion& done, std::uint64_t id,
                             bool& wake_task) {
  std::optional<ReadAnswer> answer;
  {
    const std::lock_guard lock(mutex_);
    answer = answer_read(buffer);
    if (!answer) {
      // The task reads ahead whenever the buffer has room, so it finds this read when the
      // bytes come in.
      if (parked_read_) return false;
      parked_read_.emplace(PendingRead{buffer, std::move(done), id});
      return true;
    }
    if (answer->n > 0 && read_stalled_) {
      read_stalled_ = false;
      wake_task = true;
    }
  }
  done.complete(answer->error, answer->n);
  return true;
}

bool ChannelState::write_here(asio::const_buffer buffer, IoCompletion& done, bool& wake_task) {
  error_code failure;
  std::size_t n = 0;
  {
    const std::lock_guard lock(mutex_);
    failure = write_failure();
    if (!failure && buffer.size() > 0) {
      n = take_into_send_buffer(buffer);
      if (n == 0) return false;
      wake_task = !std::exchange(drain_posted_, true);
    }
  }
  done.complete(failure, n);
  return true;
}

bool ChannelState::flush_here(FlushCompletion& done, std::uint64_t id) {
  error_code failure;
  {
    const std::lock_guard lock(mutex_);
    failure = write_failure();
    if (!failure && queued() > 0) {
      if (!drain_posted_ || parked_flush_) return false;
      parked_flush_.emplace(PendingFlush{std::move(done), id});
      return true;
    }
  }
  done.complete(failure);
  return true;
}

void ChannelState::start_read(SessionTask& task, asio::mutable_buffer buffer, IoCompletion done,
                              std::uint64_t id) {
  read_.emplace(PendingRead{buffer, std::move(done), id});
  // A pass reads for it, or reads on after it took bytes from a full buffer.
  task.notify();
}

void ChannelState::start_write(SessionTask& task, asio::const_buffer buffer, IoCompletion done,
                               std::uint64_t id) {
  write_.emplace(PendingWrite{buffer, std::move(done), id});
  settle_write();
  task.notify();
}

void ChannelState::start_flush(SessionTask& task, FlushCompletion done, std::uint64_t id) {
  flush_.emplace(PendingFlush{std::move(done), id});
  settle_write();
  if (flush_) task.notify();
}

// Completes the pending read when the bytes carried, the end or an error can answer it.
void ChannelState::settle_read() {
  take_parked();
  if (!read_) return;
  std::optional<ReadAnswer> answer;
  {
    const std::lock_guard lock(mutex_);
    answer = answer_read(read_->buffer);
  }
  if (!answer) return;
  read_->done.complete(answer->error, answer->n);
  read_.reset();
}

// Takes a pending write into the send buffer once it has room, and completes a pending flush
// once the buffer is empty; either ends with the error that stops all writing.
void ChannelState::settle_write() {
  if (write_) {
    error_code failure;
    std::size_t n = 0;
    {
      const std::lock_guard lock(mutex_);
      failure = write_failure();
      if (!failure) n = take_into_send_buffer(write_->buffer);
    }
    if (failure || n > 0 || write_->buffer.size() == 0) {
      write_->done.complete(failure, n);
      write_.reset();
    }
  }
  if (flush_) {
    error_code failure;
    bool empty = false;
    {
      const std::lock_guard lock(mutex_);
      failure = write_failure();
      empty = queued() == 0;
    }
    if (failure || empty) {
      flush_->done.complete(failure);
      flush_.reset();
    }
  }
}

void ChannelState::cancel(std::uint64_t id) {
  take_parked();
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

void ChannelState::take_parked() {
  const std::lock_guard lock(mutex_);
  if (parked_read_) {
    read_.emplace(std::move(*parked_read_));
    parked_read_.reset();
  }
  if (parked_flush_) {
    flush_.emplace(std::move(*parked_flush_));
    parked_flush_.reset();
  }
}

void ChannelState::close(SessionTask& task) {
  take_parked();
  if (read_) cancel(read_->id);
  if (write_) cancel(write_->id);
  if (flush_) cancel(flush_->id);
  closing_ = true;
  if (channel_ == nullptr) closed_ = true;
  task.notify();
}

void ChannelState::attempt_io(SessionTask& task) {
  if (task.gone() || channel_ == nullptr) return;
  attempt_read(task);
  attempt_write(task);
}

void ChannelState::attempt_read(SessionTask& task) {
  read_tried_ = true;
  CallGate& gate = task.gate();
  // Once the stream is gone nothing is read ahead, but a read that left part of a window
  // adjustment unsent is called again.
  const bool wanted = !closing_ || gate.holds_packet(read_site());
  // A waiting read takes what is carried first, so that the buffer has room again.
  settle_read();
  while (wanted && gate.may_call(read_site())) {
    std::uint8_t* space = nullptr;
    std::size_t room = 0;
    {
      const std::lock_guard lock(mutex_);
      if (eof_ || read_error_) break;
      if (carry_begin_ == carry_end_) {
        carry_begin_ = carry_end_ = 0;
      } else if (carry_end_ == carry_.size() && carry_begin_ > 0) {
        std::memmove(carry_.data(), carry_.data() + carry_begin_, carried());
        carry_end_ -= carry_begin_;
        carry_begin_ = 0;
      }
      room = carry_.size() - carry_end_;
      read_stalled_ = room == 0;
      if (room == 0) break;
      space = carry_.data() + carry_end_;
    }
    // Past carry_end_ the stream's thread takes nothing, so libssh2 fills it unlocked.
    const ssize_t rc = libssh2_channel_read(channel_, reinterpret_cast<char*>(space), room);
    if (gate.would_block(read_site(), rc)) break;
    const int code = static_cast<int>(rc);
    bool end = false;
    {
      const std::lock_guard lock(mutex_);
      if (rc > 0) {
        carry_end_ += static_cast<std::size_t>(rc);
      } else if (rc == 0 && libssh2_channel_eof(channel_) == 1) {
        eof_ = end = true;
      } else if (rc < 0) {
        read_error_ = make_libssh2_error(code);
      }
    }
    if (rc < 0 && ends_session(code)) task.end_session(code);
    if (rc == 0 && !end) {
      // Nothing in hand and not the end: only the peer can bring more.
      gate.want(LIBSSH2_SESSION_BLOCK_INBOUND);
    }
    if (rc <= 0) break;
    settle_read();
  }
  settle_read();
}

void ChannelState::attempt_write(SessionTask& task) {
  CallGate& gate = task.gate();
  while (!task.gone() && gate.may_call(write_site())) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    {
      const std::lock_guard lock(mutex_);
      // Together: a flush parked from now on finds no pass due and goes to the task itself.
      drain_posted_ = false;
      if (parked_flush_) {
        flush_.emplace(std::move(*parked_flush_));
        parked_flush_.reset();
      }
      if (write_error_ || queued() == 0) break;
      data = out_.data() + out_begin_;
      size = queued();
    }
    const ssize_t rc = libssh2_channel_write(channel_, reinterpret_cast<const char*>(data), size);
    if (gate.would_block(write_site(), rc)) {
      window_blocked_ = (gate.last_directions() & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0;
      break;
    }
    if (rc < 0) {
      const int code = static_cast<int>(rc);
      {
        const std::lock_guard lock(mutex_);
        write_error_ = make_libssh2_error(code);
      }
      if (ends_session(code)) task.end_session(code);
      break;
    }
    if (rc == 0) {
      // The window is shut: only a window adjustment from the peer opens it.
      window_blocked_ = true;
      gate.want(LIBSSH2_SESSION_BLOCK_INBOUND);
      break;
    }
    window_blocked_ = false;
    {
      const std::lock_guard lock(mutex_);
      out_begin_ += static_cast<std::size_t>(rc);
      if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
    }
    settle_write();
  }
  settle_write();
}

void ChannelState::attempt_close(SessionTask& task) {
  if (!closing_ || closed_) return;
  if (task.gone() || channel_ == nullptr) {
    closed_ = true;
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (queued() > 0 && !write_error_) return;
  }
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
  if (!read_tried_ && !closing_) return true;
  bool read_waits = false;
  bool write_waits = false;
  {
    const std::lock_guard lock(mutex_);
    read_waits = !closing_ && carried() < carry_.size() && !eof_ && !read_error_;
    write_waits = queued() > 0 && window_blocked_ && !write_error_;
  }
  if (read_waits &&
      (libssh2_poll_channel_read(channel_, 0) > 0 || libssh2_channel_eof(channel_) == 1)) {
    return true;
  }
  return write_waits && libssh2_channel_window_write(channel_) > 0;
}

void ChannelState::abandon(int code) {
  {
    const std::lock_guard lock(mutex_);
    failure_ = make_libssh2_error(code);
  }
  take_parked();
  settle_read();
  settle_write();
  channel_ = nullptr;
  if (closing_) closed_ = true;
}

}  // namespace quillfen::client_modules::backends::ssh
