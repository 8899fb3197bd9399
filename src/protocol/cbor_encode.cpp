// The encoder: preferred serialization only, byte vectors as arrays of unsigned integers.

#include <bit>
#include <cstring>
#include <memory>

#include "protocol/byte_words.hpp"
#include "protocol/cbor.hpp"

namespace quillfen::protocol {
namespace {

using namespace words;

constexpr std::uint8_t major_unsigned = 0x00;
constexpr std::uint8_t major_negative = 0x20;
constexpr std::uint8_t major_text = 0x60;
constexpr std::uint8_t major_array = 0x80;
constexpr std::uint8_t one_entry_map = 0xa1;
constexpr std::uint8_t null_byte = 0xf6;
constexpr std::uint8_t one_byte_argument = 0x18;

constexpr std::size_t head_size(std::uint64_t v) {
  if (v < 24) return 1;
  if (v <= 0xff) return 2;
  if (v <= 0xffff) return 3;
  if (v <= 0xffffffff) return 5;
  return 9;
}

std::uint8_t* put_head(std::uint8_t* p, std::uint8_t major, std::uint64_t v) {
  auto put_be = [&](std::uint8_t info, int bytes) {
    *p++ = static_cast<std::uint8_t>(major | info);
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
      *p++ = static_cast<std::uint8_t>(v >> shift);
  };
  if (v < 24) {
    *p++ = static_cast<std::uint8_t>(major | v);
  } else if (v <= 0xff) {
    put_be(24, 1);
  } else if (v <= 0xffff) {
    put_be(25, 2);
  } else if (v <= 0xffffffff) {
    put_be(26, 4);
  } else {
    put_be(27, 8);
  }
  return p;
}

std::size_t text_size(const std::string& s) { return head_size(s.size()) + s.size(); }

std::uint8_t* put_text(std::uint8_t* p, std::string_view s) {
  p = put_head(p, major_text, s.size());
  for (char c : s) *p++ = static_cast<std::uint8_t>(c);
  return p;
}

std::size_t byte_vector_size(const std::vector<std::uint8_t>& data) {
  const std::uint8_t* src = data.data();
  const std::size_t n = data.size();
  std::size_t wide = 0, i = 0;
  for (; i + 8 <= n; i += 8) wide += count_high(at_least_24(load_le64(src + i)));
  for (; i < n; ++i) wide += src[i] >= 24;
  return head_size(n) + n + wide;
}

std::uint8_t* put_byte_vector(std::uint8_t* p, const std::vector<std::uint8_t>& data) {
  p = put_head(p, major_array, data.size());
  const std::uint8_t* src = data.data();
  const std::size_t n = data.size();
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

std::uint64_t exit_argument(std::int32_t code) {
  return code >= 0 ? static_cast<std::uint64_t>(code)
                   : static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(code));
}

std::size_t payload_size(const Protocol& message) {
  struct Size {
    std::size_t operator()(const Command& m) const {
      return 1 + text_size(m.command) + (m.user ? text_size(*m.user) : 1);
    }
    std::size_t operator()(const Stdin& m) const { return byte_vector_size(m.data); }
    std::size_t operator()(const Stdout& m) const { return byte_vector_size(m.data); }
    std::size_t operator()(const Stderr& m) const { return byte_vector_size(m.data); }
    std::size_t operator()(const Exit& m) const { return head_size(exit_argument(m.code)); }
  };
  return std::visit(Size{}, message);
}

std::uint8_t* put_message(std::uint8_t* p, const Protocol& message) {
  *p++ = one_entry_map;
  p = put_text(p, variant_name(message));
  struct Put {
    std::uint8_t* p;
    std::uint8_t* operator()(const Command& m) const {
      std::uint8_t* q = put_head(p, major_array, 2);
      q = put_text(q, m.command);
      if (!m.user) {
        *q++ = null_byte;
        return q;
      }
      return put_text(q, *m.user);
    }
    std::uint8_t* operator()(const Stdin& m) const { return put_byte_vector(p, m.data); }
    std::uint8_t* operator()(const Stdout& m) const { return put_byte_vector(p, m.data); }
    std::uint8_t* operator()(const Stderr& m) const { return put_byte_vector(p, m.data); }
    std::uint8_t* operator()(const Exit& m) const {
      return put_head(p, m.code >= 0 ? major_unsigned : major_negative, exit_argument(m.code));
    }
  };
  return std::visit(Put{p}, message);
}

}  // namespace

std::size_t protocol_cbor_size(const Protocol& message) {
  const std::string_view name = variant_name(message);
  return 1 + head_size(name.size()) + name.size() + payload_size(message);
}

SharedBytes protocol_to_cbor(const Protocol& message) {
  const std::size_t size = protocol_cbor_size(message);
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  put_message(bytes.get(), message);
  return SharedBytes(std::move(bytes), size);
}

void append_protocol_cbor(std::vector<std::uint8_t>& out, const Protocol& message) {
  append_protocol_cbor(out, message, protocol_cbor_size(message));
}

void append_protocol_cbor(std::vector<std::uint8_t>& out, const Protocol& message,
                          std::size_t encoded_size) {
  const std::size_t old_size = out.size();
  out.resize(old_size + encoded_size);
  put_message(out.data() + old_size, message);
}

}  // namespace quillfen::protocol
