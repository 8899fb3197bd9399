#pragma once
/// One channel of the session: the reads, writes and flushes its stream asks for, and what the
/// session's task does for them on each pass.
///
/// The task reads ahead into a buffer of the channel's own (up to its size, so the channel's
/// window still holds the peer back), and writes are taken into a send buffer at once while it
/// has room and leave it as the channel's window and the socket allow. The send buffer belongs
/// to the session as a socket's send buffer belongs to the kernel: what it has taken the task
/// sends, also once the stream is gone, and a write error it meets later fails the next write
/// or flush. So a flush completes at once, and the stream's thread waits for the task only when
/// a buffer is empty (a read) or full (a write). A cancelled read loses nothing: the bytes stay
/// in the read buffer for the next read.
///
/// The stream's own thread takes bytes out of the read buffer and puts bytes into the send
/// buffer itself, under the lock; a read that must wait is parked for the task, which looks at
/// the buffers anyway. The stream's thread tells the task only what it would not otherwise
/// find: bytes in a send buffer that the task had found empty, or room in a read buffer that
/// the task had found full. Only the task calls libssh2. libssh2 fills the read buffer past the
/// bytes the stream's thread may take, and the stream's thread appends to the send buffer past
/// the bytes libssh2 may be sending; only the task moves either buffer's bytes.

#include <cstddef>
#include <cstdint>
#include <mutex>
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

  // On the stream's thread: an operation the buffers can answer at once is completed here, one
  // that must wait may be parked for the task (both true); otherwise it goes to the task (false,
  // `done` untouched). `wake_task` is set when the task must be told to look at the buffers.
  bool read_here(boost::asio::mutable_buffer buffer, IoCompletion& done, std::uint64_t id,
                 bool& wake_task);
  bool write_here(boost::asio::const_buffer buffer, IoCompletion& done, bool& wake_task);
  /// Completes at once, with the error that stops all writing if there is one.
  void flush_here(FlushCompletion& done);

  // On the task's strand: the operations the buffers could not answer, one read and one write
  // at a time.
  void start_read(SessionTask& task, boost::asio::mutable_buffer buffer, IoCompletion done,
                  std::uint64_t id);
  void start_write(SessionTask& task, boost::asio::const_buffer buffer, IoCompletion done,
                   std::uint64_t id);
  /// Completes operation `id` with operation_aborted if it is still pending. Bytes already
  /// taken into the send buffer stay there and are sent.
  void cancel(std::uint64_t id);
  /// The stream is gone: pending operations end with operation_aborted, what is in the send
  /// buffer is still sent, then the channel is freed.
  void close(SessionTask& task);

  // The task's passes.
  /// Reads ahead while the read buffer has room, writes what the send buffer holds.
  void attempt_io(SessionTask& task);
  /// Frees the channel once the stream is gone and the send buffer is empty.
  void attempt_close(SessionTask& task);
  /// Whether the send buffer holds bytes that may still go out.
  bool sending() const;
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
  /// What the buffers answer to a read: bytes, the end, or an error; none while they hold none
  /// of these.
  struct ReadAnswer {
    boost::system::error_code error;
    std::size_t n = 0;
  };

  const void* read_site() const { return &read_site_; }
  const void* write_site() const { return &write_site_; }
  const void* close_site() const { return &close_site_; }

  // Under the lock.
  std::size_t carried() const { return carry_end_ - carry_begin_; }
  std::size_t queued() const { return out_end_ - out_begin_; }
  std::optional<ReadAnswer> answer_read(boost::asio::mutable_buffer buffer);
  std::size_t take_into_send_buffer(boost::asio::const_buffer buffer);
  /// Whether the task, having found the read buffer full, reads again once the stream's thread
  /// has taken bytes out of it.
  bool read_resumes() const;
  boost::system::error_code write_failure() const { return write_error_ ? write_error_ : failure_; }

  void attempt_read(SessionTask& task);
  void attempt_write(SessionTask& task);
  void settle_read();
  void settle_write();
  /// Makes a read parked by the stream's thread the task's pending one.
  void take_parked();
  /// Moves the unsent bytes to the front when that gives the stream's thread room worth having.
  void compact_send_buffer(const SessionTask& task);

  // Set once; only the task uses it.
  LIBSSH2_CHANNEL* channel_;
  char read_site_ = 0;
  char write_site_ = 0;
  char close_site_ = 0;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::uint8_t> carry_;
  std::size_t carry_begin_ = 0;
  std::size_t carry_end_ = 0;
  bool eof_ = false;
  boost::system::error_code read_error_;
  // The task stopped reading ahead because the read buffer is full.
  bool read_stalled_ = false;
  // A read handed over for the task, which completes it when bytes come in.
  std::optional<PendingRead> parked_read_;
  std::vector<std::uint8_t> out_;
  std::size_t out_begin_ = 0;
  std::size_t out_end_ = 0;
  boost::system::error_code write_error_;
  // The session is gone.
  boost::system::error_code failure_;
  // The task will look at the send buffer again without being told: it has not found it empty
  // since it was last told.
  bool drain_due_ = false;

  // The task's own.
  std::optional<PendingRead> read_;
  std::optional<PendingWrite> write_;
  // The last write would block for want of window, not of socket space.
  bool window_blocked_ = false;
  // No pass has read ahead yet: a channel opened in the middle of a pass asks for one more,
  // or nothing would wait for the peer's first bytes until the stream itself sends something.
  bool read_tried_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace quillfen::client_modules::backends::ssh
