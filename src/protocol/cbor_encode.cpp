// The encoder: preferred serialization only, byte vectors as arrays of unsigned integers.

#include <memory>

#include "protocol/byte_vector_kernels.hpp"
#include "protocol/cbor.hpp"

namespace quillfen::protocol {
namespace {

constexpr std::uint8_t major_unsigned = 0x00;
constexpr std::uint8_t major_negative = 0x20;
constexpr std::uint8_t major_text = 0x60;
constexpr std::uint8_t major_array = 0x80;
constexpr std::uint8_t one_entry_map = 0xa1;
constexpr std::uint8_t null_byte = 0xf6;

// The length of a head in its shortest form: 23 takes 1 byte, 24 takes 2, 256 takes 3, 65536 takes
// 5, and anything over 0xffffffff takes 9.
constexpr std::size_t head_size(std::uint64_t v) {
  if (v < 24) return 1;
  if (v <= 0xff) return 2;
  if (v <= 0xffff) return 3;
  if (v <= 0xffffffff) return 5;
  return 9;
}

// Writes the shortest head, which must match head_size exactly because buffers are sized from it;
// put_head(p, 0x80, 300) writes 0x99 0x01 0x2c.
std::uint8_t* put_head(std::uint8_t* p, std::uint8_t major, std::uint64_t v) {
  auto put_be = [&](std::uint8_t info, int bytes) {
    *p++ = static_cast<std::uint8_t>(major | info);
    // Argument bytes are written most significant first, as CBOR requires.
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

// A definite text string: its head followed by the raw bytes, with no terminator.
std::size_t text_size(const std::string& s) { return head_size(s.size()) + s.size(); }

std::uint8_t* put_text(std::uint8_t* p, std::string_view s) {
  p = put_head(p, major_text, s.size());
  for (char c : s) *p++ = static_cast<std::uint8_t>(c);
  return p;
}

// One byte per element plus one more for each element the kernels count as wide; in CBOR an
// element of 24 or more is written as 0x18 and then the byte, so {5, 200, 30} takes 1 + 3 + 2 = 6
// bytes.
std::size_t byte_vector_size(const ByteVectorKernels& kernels, std::span<const std::uint8_t> data) {
  return head_size(data.size()) + data.size() + kernels.count_wide(data.data(), data.size());
}

std::uint8_t* put_byte_vector(const ByteVectorKernels& kernels, std::uint8_t* p,
                              std::span<const std::uint8_t> data) {
  p = put_head(p, major_array, data.size());
  return kernels.encode(p, data.data(), data.size());
}

// A message of the wire's one-entry map form: the name, then the payload of `payload_size`
// bytes that `put_payload` writes.
std::size_t message_size(std::string_view name, std::size_t payload_size) {
  // One byte for the 0xa1 map head, then the name as a text string: Exit with code 0 comes to 1 +
  // 1 + 4 + 1 = 7 bytes.
  return 1 + head_size(name.size()) + name.size() + payload_size;
}

std::uint8_t* put_name(std::uint8_t* p, std::string_view name) {
  *p++ = one_entry_map;
  return put_text(p, name);
}

std::uint64_t exit_argument(std::int32_t code) {
  // A negative code is stored as -1 - code under the negative major type: -1 becomes 0 and
  // -2147483648 becomes 2147483647.
  return code >= 0 ? static_cast<std::uint64_t>(code)
                   : static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(code));
}

std::size_t payload_size(const ByteVectorKernels& kernels, const Protocol& message) {
  struct Size {
    const ByteVectorKernels& kernels;
    std::size_t operator()(const Command& m) const {
      // The 1 counts the 0x82 head of the two-element array; a missing user takes the single null
      // byte.
      return 1 + text_size(m.command) + (m.user ? text_size(*m.user) : 1);
    }
    std::size_t operator()(const Stdin& m) const { return byte_vector_size(kernels, m.data); }
    std::size_t operator()(const Stdout& m) const { return byte_vector_size(kernels, m.data); }
    std::size_t operator()(const Stderr& m) const { return byte_vector_size(kernels, m.data); }
    std::size_t operator()(const Exit& m) const { return head_size(exit_argument(m.code)); }
  };
  return std::visit(Size{kernels}, message);
}

std::uint8_t* put_message(const ByteVectorKernels& kernels, std::uint8_t* p,
                          const Protocol& message) {
  // The name is written first and the visitor carries the position just after it; each branch
  // writes exactly the bytes that payload_size counted for the same variant.
  p = put_name(p, variant_name(message));
  struct Put {
    const ByteVectorKernels& kernels;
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
    std::uint8_t* operator()(const Stdin& m) const { return put_byte_vector(kernels, p, m.data); }
    std::uint8_t* operator()(const Stdout& m) const { return put_byte_vector(kernels, p, m.data); }
    std::uint8_t* operator()(const Stderr& m) const { return put_byte_vector(kernels, p, m.data); }
    std::uint8_t* operator()(const Exit& m) const {
      return put_head(p, m.code >= 0 ? major_unsigned : major_negative, exit_argument(m.code));
    }
  };
  return std::visit(Put{kernels, p}, message);
}

std::size_t cbor_size(const ByteVectorKernels& kernels, const Protocol& message) {
  return message_size(variant_name(message), payload_size(kernels, message));
}

SharedBytes to_cbor(const ByteVectorKernels& kernels, const Protocol& message) {
  const std::size_t size = cbor_size(kernels, message);
  // The storage is left uninitialized because put_message overwrites every byte of the exact size
  // just computed.
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  put_message(kernels, bytes.get(), message);
  return SharedBytes(std::move(bytes), size);
}

}  // namespace

std::size_t protocol_cbor_size(const Protocol& message) {
  return cbor_size(fastest_byte_vector_kernels(), message);
}

SharedBytes protocol_to_cbor(const Protocol& message) {
  return to_cbor(fastest_byte_vector_kernels(), message);
}

// Encodes the same way using the byte-vector kernels chosen by `path` rather than the fastest
// ones.
SharedBytes protocol_to_cbor(const Protocol& message, CodecPath path) {
  return to_cbor(byte_vector_kernels(path), message);
}

void append_protocol_cbor(std::vector<std::uint8_t>& out, const Protocol& message) {
  append_protocol_cbor(out, message, protocol_cbor_size(message));
}

void append_protocol_cbor(std::vector<std::uint8_t>& out, const Protocol& message,
                          std::size_t encoded_size) {
  const std::size_t old_size = out.size();
  // Growing the vector first means put_message can write through a raw pointer; the pointer is
  // taken after the resize, because a resize may move the storage.
  out.resize(old_size + encoded_size);
  put_message(fastest_byte_vector_kernels(), out.data() + old_size, message);
}

template <class Message>
std::size_t protocol_cbor_size(const Borrowed<Message>& message) {
  // Borrowed messages are always byte-vector variants, so their size is the map and name bytes
  // plus the byte-vector bytes, with no visit over the variants.
  return message_size(Borrowed<Message>::name(),
                      byte_vector_size(fastest_byte_vector_kernels(), message.data));
}

template <class Message>
void append_protocol_cbor(std::vector<std::uint8_t>& out, const Borrowed<Message>& message,
                          std::size_t encoded_size) {
  const std::size_t old_size = out.size();
  out.resize(old_size + encoded_size);
  // Writes the same map form as put_message, but straight from the borrowed bytes without building
  // a Protocol value.
  std::uint8_t* p = put_name(out.data() + old_size, Borrowed<Message>::name());
  put_byte_vector(fastest_byte_vector_kernels(), p, message.data);
}

// The templates are defined in this file, so only the three byte-vector variants, instantiated
// here, can be used from other files.
template std::size_t protocol_cbor_size(const Borrowed<Stdin>&);
template std::size_t protocol_cbor_size(const Borrowed<Stdout>&);
template std::size_t protocol_cbor_size(const Borrowed<Stderr>&);
template void append_protocol_cbor(std::vector<std::uint8_t>&, const Borrowed<Stdin>&, std::size_t);
template void append_protocol_cbor(std::vector<std::uint8_t>&, const Borrowed<Stdout>&,
                                   std::size_t);
template void append_protocol_cbor(std::vector<std::uint8_t>&, const Borrowed<Stderr>&,
                                   std::size_t);

}  // namespace quillfen::protocol
