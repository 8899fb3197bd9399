#pragma once
/// One channel of the session, as the session's task keeps it: what its stream has asked for
/// and the bytes on their way. Everything here runs on the task's strand; the stream reaches it
/// only by posting there.
///
/// The task reads ahead into a buffer of the channel's own (up to its size, so the channel's
/// window still holds the peer back), and a write is taken into a send buffer at once while it
/// has room. The send buffer belongs to the session as a socket's send buffer belongs to the
/// kernel: what it has taken the task sends, also once the stream is gone, and a write error it
/// meets later fails the next write or flush. A cancelled read loses nothing: the bytes stay in
/// the read buffer for the next read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <libssh2.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "client_modules/backends/ssh/call_gate.hpp"
#include "client_modules/backends/ssh/completion.hpp"

namespace quillfen::client_modules::backends::ssh {

/// What the stream's own thread may know of its channel without asking the task, so that it can
/// write without waiting: the only state both threads touch, and atomics alone.
struct WriteGauge {
  /// Bytes handed to the channel that libssh2 has not yet taken.
  std::atomic<std::size_t> unsent{0};
  /// A write of the stream's is under way: set when it starts, cleared when its handler runs
  /// (the stream's side alone).
  std::atomic<bool> writing{false};
  /// The libssh2 error that ended all writing (a failed write, the session gone); 0 while none.
  std::atomic<int> failure{0};
  /// The peer has ended the channel.
  std::atomic<bool> peer_ended{false};
};

/// How many unsent bytes a channel may hold for the stream to still write without waiting:
/// one packet's worth.
inline constexpr std::size_t try_write_bound = LIBSSH2_CHANNEL_PACKET_DEFAULT;
/// How many unsent bytes the channel takes in before a write waits for the task: large enough
/// that a writer which produces bytes as fast as libssh2 sends them waits rarely.
inline constexpr std::size_t send_capacity = 1024 * 1024;

class Channel {
 public:
  using IoCompletion = Completion<boost::system::error_code, std::size_t>;
  /// A read's answer: the bytes (none at the end of the stream or with an error) in the
  /// stream's own vector, handed over empty with the room it has.
  using ChunkCompletion = Completion<boost::system::error_code, std::vector<std::uint8_t>>;

  /// `gate` is the session's, which outlives the channel's use of libssh2.
  Channel(LIBSSH2_CHANNEL* handle, const CallGate& gate);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::shared_ptr<WriteGauge>& gauge() const { return gauge_; }

  // The stream's requests, one read and one write at a time. Those that return a bool say
  // whether the loop must look again: it finds everything else itself (a read waits for bytes
  // the loop reads ahead anyway, more bytes behind unsent ones go out with them).
  bool start_read(std::vector<std::uint8_t> chunk, ChunkCompletion done, std::uint64_t id);
  bool start_write(boost::asio::const_buffer buffer, IoCompletion done, std::uint64_t id);
  /// Bytes the stream's thread took without waiting (counted in the gauge already, within
  /// send_capacity).
  bool take_written(std::vector<std::uint8_t> bytes);
  /// Completes operation `id` with operation_aborted if it is still pending. Bytes already
  /// taken into the send buffer stay there and are sent.
  void cancel(std::uint64_t id);
  /// The stream is gone: pending operations end with operation_aborted, what is in the send
  /// buffer is still sent, then the channel is freed.
  void close();

  // The task's passes; `gate` lets through the one call that may send, and `gone` is set to
  // the code of a call that ended the session.
  /// Reads ahead while the read buffer has room and sends what the send buffer holds; true when
  /// bytes moved.
  bool pump(CallGate& gate, int& gone);
  /// Frees the channel once the stream is gone and the send buffer is empty; true once freed.
  bool try_free(CallGate& gate, int& gone);
  /// Whether the send buffer holds bytes that may still go out.
  bool sending() const;
  /// Whether another pass would get further without the socket: another call may have taken
  /// in this channel's data or window after its own read or write would block.
  bool could_progress(const CallGate& gate) const;
  /// Whether the channel is freed and can be forgotten.
  bool closed() const { return closed_; }
  /// The session is gone with `code`: everything pending fails with it, and so does everything
  /// asked for later. The library frees the channel with the session.
  void abandon(int code);

 private:
  struct Pending {
    std::vector<std::uint8_t> chunk;
    ChunkCompletion done;
    std::uint64_t id;
  };
  struct PendingWrite {
    boost::asio::const_buffer buffer;
    IoCompletion done;
    std::uint64_t id;
  };

  const void* read_site() const { return &read_site_; }
  const void* write_site() const { return &write_site_; }
  const void* close_site() const { return &close_site_; }
  std::size_t carried() const { return carry_end_ - carry_begin_; }
  std::size_t queued() const { return out_end_ - out_begin_; }
  boost::system::error_code write_failure() const;
  boost::system::error_code read_failure() const;

  bool read_ahead(CallGate& gate, int& gone);
  bool send(CallGate& gate, int& gone);
  /// Completes the pending read when the bytes carried, the end or an error can answer it.
  void settle_read();
  /// Takes the pending write into the send buffer once it has room.
  void settle_write();
  /// Appends what fits below `limit`; returns the count.
  std::size_t take_into_send_buffer(boost::asio::const_buffer buffer, std::size_t limit = SIZE_MAX);
  /// Moves the unsent bytes to the front when libssh2 holds no packet made of them and that
  /// gives room worth having (or `room` bytes that are not there yet), and the held bytes
  /// behind them when they fit.
  void compact_send_buffer(std::size_t room = 0);
  void end_writing(int code);

  LIBSSH2_CHANNEL* handle_;
  const CallGate& gate_;
  std::shared_ptr<WriteGauge> gauge_ = std::make_shared<WriteGauge>();
  char read_site_ = 0;
  char write_site_ = 0;
  char close_site_ = 0;

  std::vector<std::uint8_t> carry_;
  std::size_t carry_begin_ = 0;
  std::size_t carry_end_ = 0;
  bool eof_ = false;
  int read_error_ = 0;

  std::vector<std::uint8_t> out_;
  std::size_t out_begin_ = 0;
  std::size_t out_end_ = 0;
  // Bytes taken without waiting while libssh2 held a packet made of the send buffer's; they
  // go in behind it before anything else does.
  std::vector<std::uint8_t> held_;
  int write_error_ = 0;
  // The session is gone with this code.
  int failure_ = 0;

  std::optional<Pending> read_;
  std::optional<PendingWrite> write_;
  // The last write would block for want of window, not of socket space.
  bool window_blocked_ = false;
  // Reading ahead stopped for want of room in the read buffer.
  bool read_stalled_ = false;
  // No pass has read ahead yet: the peer's first bytes need a first read to be waited for.
  bool read_tried_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace quillfen::client_modules::backends::ssh
