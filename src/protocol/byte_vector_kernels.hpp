#pragma once
/// The inner loops of the byte-vector codec, one set per CodecPath. A byte vector is a CBOR
/// array of small unsigned integers: 00 to 17 stand for themselves, 18 xx for the byte xx. The
/// kernels handle only those two forms; the general decoder takes over at the first element
/// written in any other way, so every path accepts, rejects and words alike.

#include <cstddef>
#include <cstdint>

#include "protocol/codec_path.hpp"

namespace quillfen::protocol {

/// The room a decode kernel may write past the elements it stores (whole 8-byte stores).
inline constexpr std::size_t decode_store_slack = 8;

struct ByteVectorKernels {
  /// How many of the `n` bytes at `src` are 24 or more (those take two bytes encoded).
  std::size_t (*count_wide)(const std::uint8_t* src, std::size_t n);
  /// Writes the `n` elements for the bytes at `src` to `out` (exactly the room they take, no
  /// byte beyond it) and returns the end of what was written.
  std::uint8_t* (*encode)(std::uint8_t* out, const std::uint8_t* src, std::size_t n);
  /// Decodes up to `left` elements written in one or two bytes from `in[pos..size)`, stopping
  /// before the first element written otherwise or cut off by the end; stores them at `out`,
  /// moves `pos` past them and returns how many. `out` has room for min(left, size - pos)
  /// bytes plus decode_store_slack.
  std::size_t (*decode_small)(const std::uint8_t* in, std::size_t size, std::size_t& pos,
                              std::uint8_t* out, std::uint64_t left);
};

/// The kernels of `path`, or of the fastest path below it that this processor runs.
const ByteVectorKernels& byte_vector_kernels(CodecPath path);

/// The kernels of fastest_codec_path(), looked up once.
const ByteVectorKernels& fastest_byte_vector_kernels();

/// The kernels of each path, for the dispatch only.
extern const ByteVectorKernels scalar_byte_vector_kernels;
#if defined(QUILLFEN_BYTE_VECTOR_X86)
extern const ByteVectorKernels ssse3_byte_vector_kernels;
extern const ByteVectorKernels avx2_byte_vector_kernels;
#endif

}  // namespace quillfen::protocol
