#pragma once
/// What a call on a message stream yields.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "protocol/protocol.hpp"
#include "support/report.hpp"

namespace quillfen::protocol {

/// Outcomes as an enum, so that callers can tell a peer's bad frame from a broken stream
/// without matching texts.
enum class StreamErrorKind {
  decode,           // a frame's payload is not a Protocol value; the reader goes on
  frame_too_big,    // a head or a payload above the frame limit
  bytes_remaining,  // the stream ended inside a frame
  write_zero,       // the stream took no byte: "failed to write frame to transport"
  io,               // the stream's own error, `code` set, text of the system
  cancelled,        // the call was cancelled; nothing was lost (see message_stream.hpp)
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::io;
  /// The exact text, for example "frame size too big" or "Connection reset by peer (os
  /// error 104)".
  std::string text;
  /// Set for io and cancelled.
  std::error_code code;

  const std::string& message() const { return text; }
  bool operator==(const StreamError&) const = default;
};

/// The error as a report made where it is called: its text is the cause, under the context
/// the caller adds.
inline support::Report to_report(const StreamError& error,
                                 support::Location where = support::Location::current()) {
  return support::Report(error.text, where);
}

/// The end of the stream: the peer closed its side between two frames.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

/// The result of next_message: exactly one of a message, an error or the end of the stream.
class Received {
 public:
  enum class Kind { message, error, end_of_stream };

  Received(Protocol message) : v_(std::in_place_index<0>, std::move(message)) {}
  Received(StreamError error) : v_(std::in_place_index<1>, std::move(error)) {}
  Received(EndOfStream) : v_(std::in_place_index<2>) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_message() const { return kind() == Kind::message; }
  bool is_error() const { return kind() == Kind::error; }
  bool is_end_of_stream() const { return kind() == Kind::end_of_stream; }

  /// Only when is_message() / is_error(); anything else is our own bug.
  Protocol& message() { return std::get<0>(v_); }
  const Protocol& message() const { return std::get<0>(v_); }
  StreamError& error() { return std::get<1>(v_); }
  const StreamError& error() const { return std::get<1>(v_); }

  bool operator==(const Received&) const = default;

 private:
  std::variant<Protocol, StreamError, EndOfStream> v_;
};

}  // namespace quillfen::protocol
