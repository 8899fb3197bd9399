#pragma once
/// One channel of the session: the reads, writes and flushes its stream asks for, and what the
/// session's task does for them on each pass. Everything here runs on the task's strand.
///
/// Reads go through a buffer of the channel's own, so that a cancelled read loses nothing: the
/// library may have to be called again after the reader has gone (to finish sending a window
/// adjustment), and what that call reads waits for the next read. Writes are taken into a send
/// buffer at once while it has room and leave it as the channel's window and the socket allow;
/// a flush completes once the buffer is empty, that is once libssh2 has sent every byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <libssh2.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "client_modules/backends/ssh/completion.hpp"

namespace quillfen::client_modules::backends::ssh {

class SessionTask;

class ChannelState {
 public:
  using IoCompletion = Completion<boost::system::error_code, std::size_t>;
  using FlushCompletion = Completion<boost::system::error_code>;

  explicit ChannelState(LIBSSH2_CHANNEL* channel);
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  // Requests of the stream; at most one read, one write and one flush at a time.
  void start_read(SessionTask& task, boost::asio::mutable_buffer buffer, IoCompletion done,
                  std::uint64_t id);
  void start_write(SessionTask& task, boost::asio::const_buffer buffer, IoCompletion done,
                   std::uint64_t id);
  void start_flush(SessionTask& task, FlushCompletion done, std::uint64_t id);
  /// Completes operation `id` with operation_aborted if it is still pending. Bytes already
  /// taken into the send buffer stay there and are sent.
  void cancel(std::uint64_t id);
  /// The stream is gone: pending operations end with operation_aborted, what is in the send
  /// buffer is still sent, then the channel is freed.
  void close(SessionTask& task);

  // The task's passes.
  /// Reads for a pending read, writes what the send buffer holds.
  void attempt_io(SessionTask& task);
  /// Frees the channel once the stream is gone and the send buffer is empty.
  void attempt_close(SessionTask& task);
  /// Whether another pass would get further without the socket: a call made after this
  /// channel's read or write would block may have taken in its data or window.
  bool could_progress(const SessionTask& task) const;
  /// Whether the channel is freed and can be forgotten.
  bool closed() const { return closed_; }
  /// The session is gone with `code`: everything pending fails with it. The library frees the
  /// channel with the session.
  void abandon(int code);

 private:
  struct PendingRead {
    boost::asio::mutable_buffer buffer;
    IoCompletion done;
    std::uint64_t id;
  };
  struct PendingWrite {
    boost::asio::const_buffer buffer;
    IoCompletion done;
    std::uint64_t id;
  };
  struct PendingFlush {
    FlushCompletion done;
    std::uint64_t id;
  };

  const void* read_site() const { return &read_site_; }
  const void* write_site() const { return &write_site_; }
  const void* close_site() const { return &close_site_; }

  std::size_t carried() const { return carry_end_ - carry_begin_; }
  std::size_t queued() const { return out_end_ - out_begin_; }
  std::size_t take_into_send_buffer(boost::asio::const_buffer buffer);
  void attempt_read(SessionTask& task);
  void attempt_write(SessionTask& task);
  void settle_read();
  void settle_write();
  void fail_writes(const boost::system::error_code& failure);
  std::optional<boost::system::error_code> read_failure(const SessionTask& task) const;
  std::optional<boost::system::error_code> write_failure(const SessionTask& task) const;

  LIBSSH2_CHANNEL* channel_;
  char read_site_ = 0;
  char write_site_ = 0;
  char close_site_ = 0;

  std::vector<std::uint8_t> carry_;
  std::size_t carry_begin_ = 0;
  std::size_t carry_end_ = 0;
  bool eof_ = false;
  boost::system::error_code read_error_;
  std::optional<PendingRead> read_;

  std::vector<std::uint8_t> out_;
  std::size_t out_begin_ = 0;
  std::size_t out_end_ = 0;
  // The last write would block for want of window, not of socket space.
  bool window_blocked_ = false;
  boost::system::error_code write_error_;
  std::optional<PendingWrite> write_;
  std::optional<PendingFlush> flush_;

  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace quillfen::client_modules::backends::ssh
