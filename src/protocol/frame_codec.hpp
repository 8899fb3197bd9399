#pragma once
/// Frames of the command protocol, without any I/O: a 4-byte big-endian payload length, then
/// the CBOR payload. The async reader and writer in message_stream.hpp only move bytes
/// between a stream and the pieces here, so everything that decides about bytes can be
/// tested and fuzzed without a stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/protocol.hpp"
#include "protocol/stream_error.hpp"
#include "support/expected.hpp"

namespace quillfen::protocol {

/// Contiguous bytes received but not yet decoded, with free space behind them.
class ReceiveBuffer {
 public:
  static constexpr std::size_t initial_capacity = 8192;

  explicit ReceiveBuffer(std::size_t capacity = initial_capacity);

  /// The bytes received and not yet consumed.
  std::span<const std::uint8_t> data() const { return {storage_.get() + start_, end_ - start_}; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  std::size_t capacity() const { return capacity_; }

  void consume(std::size_t n);
  /// Makes `data()` plus `n` more bytes fit contiguously (moving or growing once).
  void reserve_total(std::size_t n);
  /// Free space behind data(), at least `min` bytes; valid until the next call that changes
  /// the buffer.
  std::span<std::uint8_t> prepare(std::size_t min = 1);
  /// Marks `n` bytes of the space from prepare() as received.
  void commit(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

/// The frame settings and the decoding state of one direction of a connection.
class ProtocolCodec {
 public:
  static constexpr std::size_t max_frame_length = 8'388'608;
  static constexpr std::size_t length_field_length = 4;  // unsigned, big-endian
  static constexpr std::size_t head_bytes_dropped = 4;   // the payload is handed on alone

  enum class Outcome { frame, need_more, frame_too_big, bytes_remaining };
  struct Decoded {
    Outcome outcome = Outcome::need_more;
    /// For Outcome::frame: the payload, already consumed from the buffer but still in its
    /// storage, valid until the buffer is next changed.
    std::span<const std::uint8_t> payload;
  };

  /// Splits the next frame off `buffer`. A head above the limit stays in the buffer.
  Decoded decode(ReceiveBuffer& buffer);
  /// The same once the stream has ended: a partial frame is bytes_remaining. A head whose
  /// payload has not started is already consumed, so it ends the stream quietly.
  Decoded decode_eof(ReceiveBuffer& buffer);

  /// Appends the head and the payload of `message` to `out`; a payload above the limit
  /// appends nothing and reports frame_too_big.
  enum class EncodeOutcome { appended, frame_too_big };
  EncodeOutcome encode(const Protocol& message, std::vector<std::uint8_t>& out) const;
  template <class Message>
  EncodeOutcome encode(const Borrowed<Message>& message, std::vector<std::uint8_t>& out) const;

  /// Whether decode() would yield a frame or an error from `buffer` as it stands.
  bool complete_in(const ReceiveBuffer& buffer) const;

  /// The payload length of a head already consumed, while its payload is awaited.
  std::optional<std::size_t> awaited_payload() const { return awaited_; }

 private:
  std::optional<std::size_t> awaited_;
};

/// The exact error values the stream operations report.
StreamError frame_too_big_error();
StreamError bytes_remaining_error();
StreamError write_zero_error();
StreamError cancelled_error();
/// A stream's own error, in the system's words ("Broken pipe (os error 32)").
StreamError io_error(const std::error_code& code);

/// The reading half of a connection without its stream: receive buffer, codec and the three
/// flags. The async reader runs: poll(); if it yields nothing, read into read_space() and
/// report the bytes with received() or the end with end_of_input() (which may yield), then
/// poll() again. Every byte handed in stays here until decoded, so a caller may stop between
/// any two steps and resume later without losing anything.
class ReaderCore {
 public:
  /// `read_size`: how much a read may take at once; the receive buffer starts with room for
  /// that (at least its usual capacity) and moves or grows as for any reader.
  explicit ReaderCore(std::size_t read_size = ReceiveBuffer::initial_capacity)
      : buffer_(std::max(read_size, ReceiveBuffer::initial_capacity)) {}

  /// The outcome of a call that needs no further read, or nullopt when a read is needed.
  std::optional<Received> poll();
  /// Where the next read goes: at least one byte.
  std::span<std::uint8_t> read_space() { return buffer_.prepare(1); }
  /// A read delivered `n` > 0 bytes into read_space().
  void received(std::size_t n);
  /// A read delivered no byte: the end of input. Yields the end of the stream when the end
  /// had already been seen, otherwise nullopt (poll again).
  std::optional<Received> end_of_input();
  /// A read failed; the reader is errored and its next call reports the end of the stream.
  Received read_failed(StreamError error);

  /// Whether poll() would yield an outcome without another read: a complete frame, a head
  /// above the limit, the end of input or the errored state. Changes nothing.
  bool ready() const;

 private:
  Received decode_payload(std::span<const std::uint8_t> payload);

  ProtocolCodec codec_;
  ReceiveBuffer buffer_;
  bool end_seen_ = false;
  bool readable_ = false;
  bool errored_ = false;
};

/// The sending half of a connection without its stream: the send buffer with its
/// high-water mark. Written bytes are removed with consume(), so bytes a cancelled or failed
/// write left behind go out first on the next flush.
class WriterCore {
 public:
  static constexpr std::size_t initial_capacity = 8192;
  static constexpr std::size_t high_water_mark = 8192;

  WriterCore();

  bool above_high_water() const { return pending().size() >= high_water_mark; }
  /// Appends one frame, or nothing with "frame size too big".
  Expected<void, StreamError> append(const Protocol& message);
  template <class Message>
  Expected<void, StreamError> append(const Borrowed<Message>& message);
  /// The bytes not yet taken by the stream.
  std::span<const std::uint8_t> pending() const {
    return {buffer_.data() + start_, buffer_.size() - start_};
  }
  void consume(std::size_t n);

 private:
  template <class Message>
  Expected<void, StreamError> append_any(const Message& message);

  ProtocolCodec codec_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

}  // namespace quillfen::protocol
