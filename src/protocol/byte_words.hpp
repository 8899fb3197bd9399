#pragma once
/// Eight bytes at a time for the CBOR byte-vector loops: a byte vector is an array of small
/// integers, so most of the encoder's and decoder's time goes into classifying bytes as one-
/// or two-byte elements, which is done here on whole 64-bit words.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillfen::protocol::words {

inline constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
inline constexpr std::uint64_t high_bits = 0x8080808080808080ull;

/// Eight bytes with the first in the lowest position, on any machine.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline void store_le64(std::uint8_t* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

/// The high bit of every byte of `w` that is 24 or more: the elements that take two bytes.
inline std::uint64_t at_least_24(std::uint64_t w) {
  return (w | ((w & low7) + 0x6868686868686868ull)) & high_bits;
}

/// The high bit of every byte of `w` above 24.
inline std::uint64_t above_24(std::uint64_t w) {
  return (w | ((w & low7) + 0x6767676767676767ull)) & high_bits;
}

/// The high bit of every byte of `w` that equals 24.
inline std::uint64_t equal_to_24(std::uint64_t w) {
  const std::uint64_t x = w ^ 0x1818181818181818ull;
  return ~(((x & low7) + low7) | x) & high_bits;
}

/// The high bits of the eight bytes as an 8-bit mask, byte 0 in bit 0.
inline std::uint32_t byte_mask(std::uint64_t high) {
  return static_cast<std::uint32_t>(((high >> 7) * 0x0102040810204080ull) >> 56);
}

/// How many bytes have their high bit set, without a popcount instruction.
inline std::uint64_t count_high(std::uint64_t high) {
  return ((high >> 7) * 0x0101010101010101ull) >> 56;
}

/// Bytes 1, 3, 5 and 7 of `w` packed into its low four bytes.
inline std::uint64_t odd_bytes(std::uint64_t w) {
  w = (w >> 8) & 0x00ff00ff00ff00ffull;
  w = (w | (w >> 8)) & 0x0000ffff0000ffffull;
  return (w | (w >> 16)) & 0x00000000ffffffffull;
}

/// Whether every byte of `w` is below 24 (a one-byte element).
inline bool all_below_24(std::uint64_t w) { return at_least_24(w) == 0; }

/// The four low bytes of `w` as four pairs: the marker 18, then the byte.
inline std::uint64_t marked_pairs(std::uint64_t w) {
  w = (w | (w << 16)) & 0x0000ffff0000ffffull;
  w = (w | (w << 8)) & 0x00ff00ff00ff00ffull;
  return (w << 8) | 0x0018001800180018ull;
}

}  // namespace quillfen::protocol::words
