#pragma once
/// Which machine code encodes and decodes the byte vectors of Stdin, Stdout and Stderr.
///
/// The functions of cbor.hpp always take the fastest path this processor runs. The overloads
/// here take a path by name, so that the tests can hold the vector paths against the scalar
/// one and the benchmark can show them side by side. Every path writes the same bytes and
/// decodes every payload to the same message or the same error text.

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/cbor.hpp"

namespace quillfen::protocol {

enum class CodecPath {
  scalar,  ///< 64-bit words only: the reference, and what every processor runs
  ssse3,   ///< 16-byte shuffles (x86-64 with SSSE3 and POPCNT)
  avx2,    ///< 32-byte classification and two-lane shuffles (x86-64 with AVX2 and BMI2)
};

/// "scalar", "ssse3" or "avx2".
std::string_view codec_path_name(CodecPath path);

/// The paths this processor runs, scalar first and the fastest last.
std::span<const CodecPath> supported_codec_paths();

/// The path the functions of cbor.hpp take.
CodecPath fastest_codec_path();

/// The same as protocol_to_cbor(message), on `path`; a path the processor lacks is replaced
/// by the fastest one it has below it.
SharedBytes protocol_to_cbor(const Protocol& message, CodecPath path);

/// The same as protocol_from_cbor(payload), on `path` (replaced like protocol_to_cbor's).
Expected<Protocol, DecodeError> protocol_from_cbor(std::span<const std::uint8_t> payload,
                                                   CodecPath path);

}  // namespace quillfen::protocol
