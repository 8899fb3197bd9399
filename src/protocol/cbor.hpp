#pragma once
/// The CBOR form of a Protocol message: the payload of one frame.
///
/// Written as a one-entry map from the variant name to its payload, every head in its
/// shortest form, byte vectors as arrays of unsigned integers. The decoder also takes the
/// array forms, variant indexes, tags, byte-string texts and indefinite lengths that other
/// encoders write, and words every rejection exactly, because those texts reach the server's
/// log and the client's error report.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"
#include "protocol/shared_bytes.hpp"
#include "support/expected.hpp"

namespace quillfen::protocol {

/// Why a payload is not a Protocol value. `text` is the complete text, offset suffix
/// included, for example "trailing data at offset 9" or "invalid type: map, expected variant
/// identifier".
struct DecodeError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const DecodeError&) const = default;
};

/// The encoded bytes of `message`; one allocation of exactly the right size.
SharedBytes protocol_to_cbor(const Protocol& message);

/// The number of bytes protocol_to_cbor writes for `message`, computed without encoding.
std::size_t protocol_cbor_size(const Protocol& message);

/// Appends the encoding of `message` to `out` (the frame writer encodes straight into its
/// send buffer this way).
void append_protocol_cbor(std::vector<std::uint8_t>& out, const Protocol& message);
/// The same when the caller has already computed protocol_cbor_size(message).
void append_protocol_cbor(std::vector<std::uint8_t>& out, const Protocol& message,
                          std::size_t encoded_size);

/// The same for a message whose bytes are borrowed.
template <class Message>
std::size_t protocol_cbor_size(const Borrowed<Message>& message);
template <class Message>
void append_protocol_cbor(std::vector<std::uint8_t>& out, const Borrowed<Message>& message,
                          std::size_t encoded_size);

/// Decodes one payload; everything returned is copied out of `payload`.
Expected<Protocol, DecodeError> protocol_from_cbor(std::span<const std::uint8_t> payload);

}  // namespace quillfen::protocol
