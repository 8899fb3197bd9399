/*
 * Splits a byte stream into frames, each a four-byte big-endian payload length followed by that
 * many CBOR bytes, and writes messages in the same form. ReceiveBuffer holds unread bytes between
 * start_ and end_ of one owned array. Readers take a writable span from prepare and then commit
 * what they read. ProtocolCodec parses a head once and remembers the awaited length across calls.
 * ReaderCore turns codec outcomes, input ends and read failures into messages, errors and an end
 * of stream. WriterCore gathers encoded frames until consume reports them written.
 */
#include "protocol/frame_codec.hpp"

#include <cassert>
#include <cstring>

#include "protocol/cbor.hpp"
#include "support/os_error.hpp"

namespace quillfen::protocol {

// new[] leaves the bytes uninitialized; they become data only through commit.
ReceiveBuffer::ReceiveBuffer(std::size_t capacity)
    : storage_(new std::uint8_t[capacity]), capacity_(capacity) {}

void ReceiveBuffer::consume(std::size_t n) {
  assert(n <= size());
  start_ += n;
  // When everything has been consumed, both offsets return to zero, so the next read starts at the
  // front and needs no move.
  if (start_ == end_) start_ = end_ = 0;
}

// Makes room, counting from start_, for the held bytes plus n more. If they already fit, nothing
// happens; if the array is big enough, a memmove slides them to the front; otherwise a new array
// of exactly held + n is made. E.g. capacity 100, start_ 60, end_ 90: held 30, wanted 80 exceeds
// the 40 left, but fits 100, so the 30 bytes move to offset 0.
void ReceiveBuffer::reserve_total(std::size_t n) {
  const std::size_t held = size();
  const std::size_t wanted = held + n;
  if (capacity_ - start_ >= wanted) return;
  if (capacity_ >= wanted) {
    // memmove, because the source and destination ranges may overlap.
    std::memmove(storage_.get(), storage_.get() + start_, held);
  } else {
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[wanted]);
    if (held) std::memcpy(grown.get(), storage_.get() + start_, held);
    storage_ = std::move(grown);
    capacity_ = wanted;
  }
  start_ = 0;
  end_ = held;
}

std::span<std::uint8_t> ReceiveBuffer::prepare(std::size_t min) {
  // Reads go behind the data; move the data to the front when that frees a useful amount
  // (a quarter of the buffer), so that frames arriving back to back need no growth.
  if (capacity_ - end_ < min || (start_ > 0 && capacity_ - end_ < capacity_ / 4)) {
    // Asking for max(min, capacity_ - size()) makes wanted at least the whole capacity, so when
    // min fits this only compacts. E.g. capacity 1000, start_ 900, end_ 950, min 100 moves the 50
    // bytes to the front and leaves 950 free.
    reserve_total(std::max(min, capacity_ - size()));
  }
  // If there is still too little room, the buffer grows to the held bytes plus max(min, capacity_)
  // more.
  if (capacity_ - end_ < min) reserve_total(std::max(min, capacity_));
  // The span runs to the array's end, often past min; only what commit reports becomes data.
  return {storage_.get() + end_, capacity_ - end_};
}

void ReceiveBuffer::commit(std::size_t n) {
  // n must not exceed the span that prepare returned.
  assert(n <= capacity_ - end_);
  end_ += n;
}

namespace {

// Big-endian: 00 00 08 0B reads as 2059. The caller checks first that the head's bytes are
// present.
std::size_t head_length(std::span<const std::uint8_t> head) {
  return (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) |
         std::size_t{head[3]};
}

}  // namespace

bool ProtocolCodec::complete_in(const ReceiveBuffer& buffer) const {
  // Once the head has been taken, only the awaited payload length has to arrive.
  if (awaited_) return buffer.size() >= *awaited_;
  if (buffer.size() < length_field_length) return false;
  const std::size_t length = head_length(buffer.data());
  // An oversized length counts as complete, so that decode runs and reports frame_too_big rather
  // than waiting for a frame that will never be accepted.
  return length > max_frame_length || buffer.size() - length_field_length >= length;
}

ProtocolCodec::Decoded ProtocolCodec::decode(ReceiveBuffer& buffer) {
  if (!awaited_) {
    if (buffer.size() < length_field_length) return {};
    const std::size_t length = head_length(buffer.data());
    // Nothing is consumed here, so the oversized head stays in the buffer.
    if (length > max_frame_length) return {Outcome::frame_too_big, {}};
    buffer.consume(head_bytes_dropped);
    // Sizes the buffer for the whole payload at once, so a large frame does not grow it step by
    // step.
    buffer.reserve_total(length);
    // Remembered so that later calls, made after more bytes arrive, skip parsing the head.
    awaited_ = length;
  }
  if (buffer.size() < *awaited_) return {};
  // The span points into the buffer's storage. consume only moves offsets, so the span stays valid
  // until a later prepare or reserve_total moves or replaces the array.
  const auto payload = buffer.data().first(*awaited_);
  buffer.consume(*awaited_);
  awaited_.reset();
  return {Outcome::frame, payload};
}

ProtocolCodec::Decoded ProtocolCodec::decode_eof(ReceiveBuffer& buffer) {
  auto decoded = decode(buffer);
  // Bytes left at end of input are a cut-off frame; an empty buffer is a clean end.
  if (decoded.outcome == Outcome::need_more && !buffer.empty()) {
    decoded.outcome = Outcome::bytes_remaining;
  }
  return decoded;
}

namespace {

template <class Message>
ProtocolCodec::EncodeOutcome encode_frame(const Message& message, std::vector<std::uint8_t>& out) {
  // The size comes first, so the head can be written before the payload and an oversized message
  // leaves out untouched.
  const std::size_t length = protocol_cbor_size(message);
  if (length > ProtocolCodec::max_frame_length) return ProtocolCodec::EncodeOutcome::frame_too_big;
  out.reserve(out.size() + ProtocolCodec::length_field_length + length);
  // Big-endian length, e.g. 2059 is written as 00 00 08 0B.
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  append_protocol_cbor(out, message, length);
  return ProtocolCodec::EncodeOutcome::appended;
}

}  // namespace

ProtocolCodec::EncodeOutcome ProtocolCodec::encode(const Protocol& message,
                                                   std::vector<std::uint8_t>& out) const {
  return encode_frame(message, out);
}

template <class Message>
ProtocolCodec::EncodeOutcome ProtocolCodec::encode(const Borrowed<Message>& message,
                                                   std::vector<std::uint8_t>& out) const {
  return encode_frame(message, out);
}

// The template body lives only here, so these instantiations are the Borrowed message types that
// other files can encode.
template ProtocolCodec::EncodeOutcome ProtocolCodec::encode(const Borrowed<Stdin>&,
                                                            std::vector<std::uint8_t>&) const;
template ProtocolCodec::EncodeOutcome ProtocolCodec::encode(const Borrowed<Stdout>&,
                                                            std::vector<std::uint8_t>&) const;
template ProtocolCodec::EncodeOutcome ProtocolCodec::encode(const Borrowed<Stderr>&,
                                                            std::vector<std::uint8_t>&) const;

StreamError frame_too_big_error() {
  return {StreamErrorKind::frame_too_big, "frame size too big", {}};
}

StreamError bytes_remaining_error() {
  return {StreamErrorKind::bytes_remaining, "bytes remaining on stream", {}};
}

StreamError write_zero_error() {
  return {StreamErrorKind::write_zero, "failed to write frame to transport", {}};
}

StreamError cancelled_error() {
  // Carries the OS text for operation_canceled and keeps that code for callers.
  const std::error_code code = make_error_code(std::errc::operation_canceled);
  return {StreamErrorKind::cancelled, support::os_error_text(code), code};
}

StreamError io_error(const std::error_code& code) {
  return {StreamErrorKind::io, support::os_error_text(code), code};
}

std::optional<Received> ReaderCore::poll() {
  // After an error has been returned, the next poll ends the stream once and leaves the reader
  // idle until received marks it readable again.
  if (errored_) {
    errored_ = false;
    readable_ = false;
    return Received(EndOfStream{});
  }
  // No new bytes and no end since the last attempt came up short, so there is nothing to try.
  if (!readable_) return std::nullopt;
  if (end_seen_) {
    const auto decoded = codec_.decode_eof(buffer_);
    switch (decoded.outcome) {
      case ProtocolCodec::Outcome::frame:
        return decode_payload(decoded.payload);
      case ProtocolCodec::Outcome::need_more:
        // decode_eof reports need_more only on an empty buffer, so the stream ended between
        // frames.
        readable_ = false;
        return Received(EndOfStream{});
      case ProtocolCodec::Outcome::frame_too_big:
        errored_ = true;
        return Received(frame_too_big_error());
      // A partial frame at end of input is an error; errored_ makes the following poll yield end
      // of stream.
      case ProtocolCodec::Outcome::bytes_remaining:
        errored_ = true;
        return Received(bytes_remaining_error());
    }
  }
  // Only reached before end of input, where decode never yields bytes_remaining.
  const auto decoded = codec_.decode(buffer_);
  switch (decoded.outcome) {
    case ProtocolCodec::Outcome::frame:
      return decode_payload(decoded.payload);
    case ProtocolCodec::Outcome::need_more:
    case ProtocolCodec::Outcome::bytes_remaining:
      // readable_ stays false until received or end_of_input sets it, so ready() reports false
      // meanwhile.
      readable_ = false;
      return std::nullopt;
    case ProtocolCodec::Outcome::frame_too_big:
      errored_ = true;
      return Received(frame_too_big_error());
  }
  return std::nullopt;
}

bool ReaderCore::ready() const {
  if (errored_) return true;
  if (!readable_) return false;
  // After end of input, poll always yields something: a frame, an error or end of stream.
  return end_seen_ || codec_.complete_in(buffer_);
}

// n bytes have been written into the span from prepare. New data undoes an earlier end mark and
// makes poll try again.
void ReaderCore::received(std::size_t n) {
  buffer_.commit(n);
  end_seen_ = false;
  readable_ = true;
}

std::optional<Received> ReaderCore::end_of_input() {
  // A second end of input while the first is still pending ends the stream at once.
  if (end_seen_) return Received(EndOfStream{});
  end_seen_ = true;
  readable_ = true;
  return std::nullopt;
}

// The error goes to the caller now; errored_ makes the following poll yield end of stream.
Received ReaderCore::read_failed(StreamError error) {
  errored_ = true;
  return Received(std::move(error));
}

Received ReaderCore::decode_payload(std::span<const std::uint8_t> payload) {
  auto message = protocol_from_cbor(payload);
  if (!message)
    return Received(StreamError{StreamErrorKind::decode, std::move(message.error().text), {}});
  return Received(std::move(*message));
}

WriterCore::WriterCore() { buffer_.reserve(initial_capacity); }

Expected<void, StreamError> WriterCore::append(const Protocol& message) {
  return append_any(message);
}

template <class Message>
Expected<void, StreamError> WriterCore::append(const Borrowed<Message>& message) {
  return append_any(message);
}

template Expected<void, StreamError> WriterCore::append(const Borrowed<Stdin>&);
template Expected<void, StreamError> WriterCore::append(const Borrowed<Stdout>&);
template Expected<void, StreamError> WriterCore::append(const Borrowed<Stderr>&);

template <class Message>
Expected<void, StreamError> WriterCore::append_any(const Message& message) {
  // When every byte has already been written out, the vector is emptied first so that sent frames
  // do not pile up in front.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  switch (codec_.encode(message, buffer_)) {
    case ProtocolCodec::EncodeOutcome::appended:
      return {};
    case ProtocolCodec::EncodeOutcome::frame_too_big:
      // encode_frame returns before writing anything, so the buffer is unchanged on this error.
      return Unexpected(frame_too_big_error());
  }
  return {};
}

void WriterCore::consume(std::size_t n) {
  // n counts bytes of pending() that the transport has taken.
  assert(n <= pending().size());
  start_ += n;
  // Once everything is sent, the vector is cleared, keeping its capacity, and start_ returns to
  // zero.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

}  // namespace quillfen::protocol
