// The byte-vector paths against each other on arbitrary input: decoding the input as a payload
// gives the same message or the same error text on every path, and the input taken as the bytes
// of a Stdout encodes to the same payload on every path and decodes back on every path.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/codec_path.hpp"

namespace {

using namespace quillfen::protocol;
using quillfen::Expected;

bool same(const Expected<Protocol, DecodeError>& a, const Expected<Protocol, DecodeError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().text == b.error().text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto paths = supported_codec_paths();

  const auto reference = protocol_from_cbor(input, CodecPath::scalar);
  for (CodecPath path : paths)
    if (!same(protocol_from_cbor(input, path), reference)) __builtin_trap();

  const Protocol message = Stdout{std::vector<std::uint8_t>(data, data + size)};
  const SharedBytes encoded = protocol_to_cbor(message, CodecPath::scalar);
  if (encoded.size() != protocol_cbor_size(message)) __builtin_trap();
  for (CodecPath path : paths) {
    if (!(protocol_to_cbor(message, path) == encoded)) __builtin_trap();
    const auto decoded = protocol_from_cbor(encoded, path);
    if (!decoded || !(*decoded == message)) __builtin_trap();
  }
  return 0;
}
