// The frame reader fed arbitrary bytes in chunks of a size taken from the first input byte,
// then the end of input: every call ends, nothing crashes or leaks, and every message read
// survives a round trip through the encoder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/cbor.hpp"
#include "protocol/frame_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::protocol;
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  ++data;
  --size;

  ReaderCore reader;
  std::size_t at = 0;
  int ends_after_input = 0;
  // Each step takes input or yields an outcome, so this bound only trips on a hang.
  for (std::size_t steps = 0; ends_after_input < 2; ++steps) {
    if (steps > 4 * (size + 16)) __builtin_trap();
    auto outcome = reader.poll();
    if (!outcome) {
      if (at == size) {
        outcome = reader.end_of_input();
        if (!outcome) continue;
      } else {
        const auto space = reader.read_space();
        const std::size_t n = std::min({chunk, space.size(), size - at});
        std::memcpy(space.data(), data + at, n);
        at += n;
        reader.received(n);
        continue;
      }
    }
    switch (outcome->kind()) {
      case Received::Kind::message: {
        const auto again = protocol_from_cbor(protocol_to_cbor(outcome->message()));
        if (!again || !(*again == outcome->message())) __builtin_trap();
        break;
      }
      case Received::Kind::error:
        if (outcome->error().text.empty()) __builtin_trap();
        break;
      case Received::Kind::end_of_stream:
        if (at == size) ++ends_after_input;
        break;
    }
  }
  return 0;
}
