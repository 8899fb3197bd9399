// The scalar byte-vector kernels: eight elements of one width at a time as one 64-bit word,
// a mix walked on bit masks. The reference for the vector paths and the path of processors
// without them.

#include <bit>
#include <cstring>

#include "protocol/byte_vector_kernels.hpp"
#include "protocol/byte_words.hpp"

namespace quillfen::protocol {
namespace {

using namespace words;

constexpr std::uint8_t one_byte_argument = 0x18;

std::size_t count_wide(const std::uint8_t* src, std::size_t n) {
  std::size_t wide = 0, i = 0;
  for (; i + 8 <= n; i += 8) wide += count_high(at_least_24(load_le64(src + i)));
  for (; i < n; ++i) wide += src[i] >= 24;
  return wide;
}

std::uint8_t* encode(std::uint8_t* p, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  // Eight elements at a time while at least one more follows, so that the spare byte the
  // mixed case writes is always overwritten by a later element.
  for (; i + 8 < n; i += 8) {
    const std::uint64_t wide = at_least_24(load_le64(src + i));
    if (wide == high_bits) {
      const std::uint64_t w = load_le64(src + i);
      store_le64(p, marked_pairs(w & 0xffffffffull));
      store_le64(p + 8, marked_pairs(w >> 32));
      p += 16;
    } else if (wide == 0) {
      std::memcpy(p, src + i, 8);
      p += 8;
    } else {
      for (int k = 0; k < 8; ++k) {
        const unsigned b = src[i + k];
        const unsigned two = b >= 24;
        // Both bytes in one store, the first being the marker or the value itself.
        const unsigned first = two ? one_byte_argument : b;
        const auto pair = static_cast<std::uint16_t>(
            std::endian::native == std::endian::little ? first | b << 8 : b | first << 8);
        std::memcpy(p, &pair, sizeof pair);
        p += 1 + two;
      }
    }
  }
  for (; i < n; ++i) {
    const std::uint8_t b = src[i];
    if (b >= 24) *p++ = one_byte_argument;
    *p++ = b;
  }
  return p;
}

std::size_t decode_small(const std::uint8_t* in, std::size_t size, std::size_t& pos_io,
                         std::uint8_t* o, std::uint64_t left) {
  std::size_t pos = pos_io;
  std::size_t k = 0;
  while (left != 0) {
    // Eight elements of two bytes each, or eight of one byte.
    if (left >= 8 && size - pos >= 16) {
      const std::uint64_t a = load_le64(in + pos);
      const std::uint64_t b = load_le64(in + pos + 8);
      constexpr std::uint64_t markers = 0x00ff00ff00ff00ffull;
      constexpr std::uint64_t marked = 0x0018001800180018ull;
      if ((a & markers) == marked && (b & markers) == marked) {
        store_le64(o + k, odd_bytes(a) | odd_bytes(b) << 32);
        k += 8;
        pos += 16;
        left -= 8;
        continue;
      }
      if (all_below_24(a)) {
        std::memcpy(o + k, in + pos, 8);
        k += 8;
        pos += 8;
        left -= 8;
        continue;
      }
      // A mix: eight elements one by one, all of them within the sixteen bytes at hand.
      // The walk from element to element runs on bit masks of the window, not on loads.
      const std::uint32_t marker = byte_mask(equal_to_24(a)) | byte_mask(equal_to_24(b)) << 8;
      const std::uint32_t other = byte_mask(above_24(a)) | byte_mask(above_24(b)) << 8;
      unsigned at = 0;
      int j = 0;
      for (; j < 8; ++j) {
        if ((other >> at) & 1) break;
        const unsigned two = (marker >> at) & 1;
        o[k++] = in[pos + at + two];
        at += 1 + two;
      }
      pos += at;
      left -= static_cast<std::uint64_t>(j);
      if (j < 8) break;
      continue;
    }
    if (size - pos < 2) break;
    const std::uint8_t b0 = in[pos];
    if (b0 > 24) break;
    const bool two = b0 == 24;
    o[k++] = two ? in[pos + 1] : b0;
    pos += 1 + two;
    --left;
  }
  pos_io = pos;
  return k;
}

}  // namespace

const ByteVectorKernels scalar_byte_vector_kernels = {count_wide, encode, decode_small};

}  // namespace quillfen::protocol
