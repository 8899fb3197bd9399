// protocol_from_cbor on arbitrary payloads: no crash, no leak, no read out of bounds, and
// whatever decodes encodes to bytes that decode to the same message again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::protocol;
  const auto decoded = protocol_from_cbor(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().text.empty()) __builtin_trap();
    return 0;
  }
  const SharedBytes encoded = protocol_to_cbor(*decoded);
  if (encoded.size() != protocol_cbor_size(*decoded)) __builtin_trap();
  const auto again = protocol_from_cbor(encoded);
  if (!again || !(*again == *decoded)) __builtin_trap();
  // The encoder writes one form only: decoding its output and encoding again is stable.
  if (!(protocol_to_cbor(*again) == encoded)) __builtin_trap();
  return 0;
}
