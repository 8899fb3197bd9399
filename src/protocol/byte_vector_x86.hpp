#pragma once
/// The x86 byte-vector kernels, compiled once per instruction set: byte_vector_ssse3.cpp builds
/// them with SSSE3 and POPCNT, byte_vector_avx2.cpp with AVX2 and BMI2 as well, and the wider
/// steps below are chosen by the compiler's own macros for those sets.
///
/// Everything here has internal linkage, and only builtins and intrinsics are called: an inline
/// function shared between the two files could be merged by the linker into the AVX2 copy and
/// then run on a processor without AVX2.
///
/// Encoding expands eight bytes at a time with one shuffle from a table indexed by which of
/// them are 24 or more. Decoding turns each 64-byte block into bit masks of the marker byte 18
/// and of the bytes above it, finds which bytes are the values behind a marker (a marker byte
/// can itself be such a value, so runs of 18 alternate), and then the output is the block with
/// its marker bytes removed, eight bytes at a time through a table of compacting shuffles.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillfen::protocol {
namespace {

constexpr std::uint8_t marker_byte = 0x18;  // the head of a one-byte argument
constexpr std::uint64_t even_bits = 0x5555555555555555ull;

/// For each set of wide bytes among eight (bit j for byte j): the shuffle that writes each
/// byte, a wide one behind a marker. Index 8 points into the source's upper half, which holds
/// marker bytes.
struct ExpandTable {
  alignas(16) std::uint8_t index[256][16];
};

constexpr ExpandTable make_expand_table() {
  ExpandTable t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned out = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if ((mask >> j) & 1) t.index[mask][out++] = 8;
      t.index[mask][out++] = static_cast<std::uint8_t>(j);
    }
    while (out < 16) t.index[mask][out++] = 0x80;
  }
  return t;
}

constexpr ExpandTable expand_table = make_expand_table();

/// For each set of bytes to keep among eight: the shuffle that packs them to the front.
struct CompactTable {
  alignas(8) std::uint8_t index[256][8];
};

constexpr CompactTable make_compact_table() {
  CompactTable t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned out = 0;
    for (unsigned j = 0; j < 8; ++j)
      if ((mask >> j) & 1) t.index[mask][out++] = static_cast<std::uint8_t>(j);
    while (out < 8) t.index[mask][out++] = 0x80;
  }
  return t;
}

constexpr CompactTable compact_table = make_compact_table();

inline unsigned popcount64(std::uint64_t v) {
  return static_cast<unsigned>(__builtin_popcountll(v));
}

// ---- encoding

inline __m128i wide_bytes(__m128i x) {
  return _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(24)), x);
}

/// The elements of the eight bytes at `src`, written as 16 bytes of which the first
/// 8 + (number of wide bytes) count; returns that number.
inline unsigned expand8(const std::uint8_t* src, __m128i& out) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(wide_bytes(x))) & 0xff;
  const __m128i source = _mm_or_si128(x, _mm_set_epi64x(0x1818181818181818ll, 0));
  const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(expand_table.index[mask]));
  out = _mm_shuffle_epi8(source, index);
  return 8 + popcount64(mask);
}

std::size_t count_wide(const std::uint8_t* src, std::size_t n) {
  std::size_t wide = 0, i = 0;
#if defined(__AVX2__)
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i w = _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8(24)), x);
    wide += popcount64(static_cast<std::uint32_t>(_mm256_movemask_epi8(w)));
  }
#endif
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    wide += popcount64(static_cast<std::uint32_t>(_mm_movemask_epi8(wide_bytes(x))));
  }
  for (; i < n; ++i) wide += src[i] >= 24;
  return wide;
}

std::uint8_t* encode(std::uint8_t* p, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  // Whole 16-byte stores while at least eight more bytes follow: what they write beyond
  // this group's elements lies within the room of the next ones and is overwritten.
#if defined(__AVX2__)
  const __m128i markers = _mm_set1_epi8(static_cast<char>(marker_byte));
  for (; i + 24 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(wide_bytes(x)));
    const unsigned low = mask & 0xff, high = mask >> 8;
    // Lane 0 holds bytes 0 to 7 and markers, lane 1 bytes 8 to 15 and markers.
    const __m256i source = _mm256_permute4x64_epi64(
        _mm256_inserti128_si256(_mm256_castsi128_si256(x), markers, 1), 0xd8);
    const __m256i index = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(expand_table.index[low]))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(expand_table.index[high])), 1);
    const __m256i out = _mm256_shuffle_epi8(source, index);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(out));
    p += 8 + popcount64(low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(out, 1));
    p += 8 + popcount64(high);
  }
#endif
  for (; i + 16 <= n; i += 8) {
    __m128i out;
    const unsigned size = expand8(src + i, out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), out);
    p += size;
  }
  if (i + 8 <= n) {
    alignas(16) std::uint8_t last[16];
    __m128i out;
    const unsigned size = expand8(src + i, out);
    _mm_store_si128(reinterpret_cast<__m128i*>(last), out);
    std::memcpy(p, last, size);
    p += size;
    i += 8;
  }
  for (; i < n; ++i) {
    const std::uint8_t b = src[i];
    if (b >= 24) *p++ = marker_byte;
    *p++ = b;
  }
  return p;
}

// ---- decoding

/// Bit masks of one 64-byte block, bit j for byte j.
struct BlockMasks {
  std::uint64_t marker;  // the byte is 18
  std::uint64_t above;   // the byte is 19 or more
};

inline BlockMasks classify(const std::uint8_t* block) {
  BlockMasks m{0, 0};
#if defined(__AVX2__)
  for (int half = 0; half < 2; ++half) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half));
    const __m256i eq = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(marker_byte)));
    const __m256i gt = _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8(25)), x);
    m.marker |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(eq))} << 32 * half;
    m.above |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(gt))} << 32 * half;
  }
#else
  for (int quarter = 0; quarter < 4; ++quarter) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * quarter));
    const __m128i eq = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(marker_byte)));
    const __m128i gt = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(25)), x);
    m.marker |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(eq))} << 16 * quarter;
    m.above |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(gt))} << 16 * quarter;
  }
#endif
  return m;
}

/// The bytes that are the value behind a marker, given the marker bytes and whether byte 0
/// is such a value (`carry`, updated to the same for byte 64). Within a run of 18 bytes that
/// starts an element, the first is a marker, the second its value, and so on; so a run
/// starting at an odd place flips the alternation of the even bits. The carry of the addition
/// ends each such run and says whether the last run reaches past the block.
inline std::uint64_t values_behind_markers(std::uint64_t markers, std::uint64_t& carry) {
  markers &= ~carry;
  const std::uint64_t follows = (markers << 1) | carry;
  const std::uint64_t odd_starts = markers & ~even_bits & ~follows;
  std::uint64_t sum = 0;
  carry = __builtin_add_overflow(odd_starts, markers, &sum) ? 1 : 0;
  return (even_bits ^ (sum << 1)) & follows;
}

/// The `n`-th (from 0) set bit of `bits` alone, or 0 when it has no more than n set bits.
inline std::uint64_t nth_bit(std::uint64_t bits, unsigned n) {
#if defined(__BMI2__)
  return _pdep_u64(std::uint64_t{1} << n, bits);
#else
  for (; n != 0 && bits != 0; --n) bits &= bits - 1;
  return bits & (0 - bits);
#endif
}

/// Stores the bytes of `block` marked in `keep` (below bit `end`) at `out`; returns how many.
inline std::size_t compact(const std::uint8_t* block, std::uint64_t keep, unsigned end,
                           std::uint8_t* out) {
  // Whole blocks of one width (text or zeros, long lines of two-byte elements) take fixed
  // moves instead of eight table shuffles.
  if (keep == ~std::uint64_t{0}) {
    for (unsigned at = 0; at < 64; at += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at)));
    return 64;
  }
  if (end == 64 && (keep == even_bits || keep == ~even_bits)) {
    const __m128i index = keep == even_bits
                              ? _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0)
                              : _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    for (unsigned at = 0; at < 64; at += 32) {
      const __m128i a =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at)), index);
      const __m128i b = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at + 16)), index);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at / 2), _mm_unpacklo_epi64(a, b));
    }
    return 32;
  }
  std::size_t k = 0;
  for (unsigned at = 0; at < end; at += 8) {
    const unsigned mask = static_cast<unsigned>(keep >> at) & 0xff;
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + at));
    const __m128i index =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(compact_table.index[mask]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_shuffle_epi8(x, index));
    k += popcount64(mask);
  }
  return k;
}

std::size_t decode_small(const std::uint8_t* in, std::size_t size, std::size_t& pos,
                         std::uint8_t* out, std::uint64_t left) {
  std::size_t base = pos;
  std::size_t k = 0;
  std::uint64_t carry = 0;  // byte 0 of the block is the value of a marker before it
  alignas(32) std::uint8_t padded[64];
  while (base < size && (left != 0 || carry != 0)) {
    const std::size_t have = size - base;
    const std::uint8_t* block = in + base;
    std::uint64_t stop = 0;
    if (have <= 64) {
      // The last block: nothing past the payload is an element, and neither is a marker
      // whose value would lie past it (the general decoder reports the end there).
      if (have < 64) {
        std::memset(padded, 0xff, sizeof padded);
        std::memcpy(padded, block, have);
        block = padded;
        stop = ~std::uint64_t{0} << have;
      }
    }
    const BlockMasks m = classify(block);
    const std::uint64_t values = values_behind_markers(m.marker, carry);
    const std::uint64_t starts = ~values;
    const std::uint64_t markers = m.marker & starts;
    stop |= m.above & starts;
    if (have <= 64) stop |= markers & (std::uint64_t{1} << (have - 1));
    if (left < 64) stop |= nth_bit(starts, static_cast<unsigned>(left));
    const unsigned end = stop != 0 ? static_cast<unsigned>(__builtin_ctzll(stop)) : 64;
    const std::uint64_t before_end = end == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << end) - 1;
    k += compact(block, ~markers & before_end, end, out + k);
    left -= popcount64(starts & before_end);
    if (stop != 0) {
      pos = base + end;
      return k;
    }
    base += 64;
  }
  pos = base;
  return k;
}

}  // namespace
}  // namespace quillfen::protocol
