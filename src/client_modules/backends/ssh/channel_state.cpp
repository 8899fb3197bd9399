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

// Large enough that the stream's thread, taking 64 KiB a read, comes back many times to bytes
// already in hand before the task must read on for it, and small beside the channel's window
// of 2 MiB, which still holds the peer back.
constexpr std::size_t carry_capacity = 1024 * 1024;
// Large enough that a writer which produces bytes as fast as libssh2 sends them fills it
// rarely, and so seldom waits for the task.
constexpr std::size_t send_capacity = 1024 * 1024;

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

// Appends what fits at the end; the bytes before it may be in libssh2's hands, so only the task
// moves them (compact_send_buffer).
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
    if (answer->n > 0 && read_stalled_ && read_resumes()) {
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
      wake_task = !std::exchange(drain_due_, true);
    }
  }
  done.complete(failure, n);
  return true;
}

void ChannelState::flush_here(FlushCompletion& done) {
  error_code failure;
  {
    const std::lock_guard lock(mutex_);
    failure = write_failure();
  }
  done.complete(failure);
}

// The task moves the unsent bytes to the front only once half the buffer lies before them (see
// attempt_read), so that is when room comes back.
bool ChannelState::read_resumes() const {
  return carried() == 0 || carry_begin_ >= carry_.size() / 2;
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
  compact_send_buffer(task);
  settle_write();
  task.notify();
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

// Takes a pending write into the send buffer once it has room, or ends it with the error that
// stops all writing.
void ChannelState::settle_write() {
  if (!write_) return;
  error_code failure;
  std::size_t n = 0;
  {
    const std::lock_guard lock(mutex_);
    failure = write_failure();
    if (!failure) {
      n = take_into_send_buffer(write_->buffer);
      // Bytes the task is to send, which it may since have found absent.
      if (n > 0) drain_due_ = true;
    }
  }
  if (failure || n > 0 || write_->buffer.size() == 0) {
    write_->done.complete(failure, n);
    write_.reset();
  }
}

// Called between libssh2 calls: the stream's thread appends only under the lock, and libssh2
// refers to the unsent bytes after a call only while that call left a partly sent packet.
void ChannelState::compact_send_buffer(const SessionTask& task) {
  if (task.gate().holds_packet(write_site())) return;
  const std::lock_guard lock(mutex_);
  if (out_begin_ == out_end_) {
    out_begin_ = out_end_ = 0;
  } else if (out_begin_ > 0 && (out_begin_ >= out_.size() / 2 || write_)) {
    std::memmove(out_.data(), out_.data() + out_begin_, queued());
    out_end_ -= out_begin_;
    out_begin_ = 0;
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
}

void ChannelState::take_parked() {
  const std::lock_guard lock(mutex_);
  if (parked_read_) {
    read_.emplace(std::move(*parked_read_));
    parked_read_.reset();
  }
}

void ChannelState::close(SessionTask& task) {
  take_parked();
  if (read_) cancel(read_->id);
  if (write_) cancel(write_->id);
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
      // Moving at most half the buffer, and only once half of it has been taken, keeps the
      // copying to a fraction of the bytes read (read_resumes says so to the stream's thread).
      if (carry_begin_ == carry_end_) {
        carry_begin_ = carry_end_ = 0;
      } else if (carry_end_ == carry_.size() && carry_begin_ >= carry_.size() / 2) {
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
    compact_send_buffer(task);
    settle_write();
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    {
      const std::lock_guard lock(mutex_);
      if (write_error_) break;
      if (queued() == 0) {
        // Together with the look: bytes appended from now on tell the task.
        drain_due_ = false;
        break;
      }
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
    }
  }
  compact_send_buffer(task);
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

bool ChannelState::sending() const {
  if (closed_ || channel_ == nullptr) return false;
  const std::lock_guard lock(mutex_);
  return queued() > 0 && !write_failure();
}

bool ChannelState::could_progress(const SessionTask& task) const {
  if (task.gone() || channel_ == nullptr || task.gate().packet_pending()) return false;
  if (!read_tried_ && !closing_) return true;
  bool read_waits = false;
  bool write_waits = false;
  {
    const std::lock_guard lock(mutex_);
    const bool room = carry_end_ < carry_.size() || read_resumes();
    read_waits = !closing_ && room && !eof_ && !read_error_;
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
