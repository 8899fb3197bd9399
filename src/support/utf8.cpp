#include "support/utf8.hpp"

namespace quillfen::support {
namespace {

/// How many bytes of a sequence start at `i`, and whether they form a whole valid sequence;
/// an invalid one counts its maximal valid prefix, at least one byte. `cut`: invalid only
/// because the bytes end before the sequence does.
struct Sequence {
  std::size_t length;
  bool valid;
  bool cut = false;
};

Sequence sequence_at(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t lead = s[i];
  if (lead < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {1, false};
  }
  std::size_t n = 1;
  for (; n < need; ++n) {
    if (i + n >= s.size()) return {n, false, true};
    const std::uint8_t b = s[i + n];
    const bool ok = n == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xbf);
    if (!ok) return {n, false};
  }
  return {need, true};
}

}  // namespace

bool utf8_valid(std::string_view text) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return !utf8_first_fault(bytes);
}

std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes) {
  const auto fault = utf8_first_fault(bytes);
  return fault ? fault->valid_up_to : bytes.size();
}

std::optional<Utf8Fault> utf8_first_fault(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case; skip them eight at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      for (std::size_t k = 0; k < 8; ++k) word |= std::uint64_t{bytes[i + k]} << (8 * k);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    const Sequence seq = sequence_at(bytes, i);
    if (!seq.valid) {
      return Utf8Fault{i, seq.cut ? std::nullopt : std::optional<std::size_t>(seq.length)};
    }
    i += seq.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), seq.length);
    } else {
      out += "\xef\xbf\xbd";
    }
    i += seq.length;
  }
  return out;
}

}  // namespace quillfen::support
