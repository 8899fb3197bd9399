#pragma once
/// How the bytes of one read become the payloads of Stdout, Stderr and Stdin messages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillfen::protocol {

/// The most bytes that one Stdout, Stderr or Stdin message carries.
inline constexpr std::size_t max_stream_payload = 1024;

/// The payloads that the bytes of one read give, in order: `most` bytes each, the last one
/// shorter; no bytes give one empty payload (the end of the stream read from). They are the
/// messages that reads of `most` bytes each would have given, had they found those bytes at
/// once.
std::vector<std::span<const std::uint8_t>> cut_payloads(std::span<const std::uint8_t> bytes,
                                                        std::size_t most = max_stream_payload);

}  // namespace quillfen::protocol
