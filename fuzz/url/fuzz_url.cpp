// Feeds arbitrary bytes to the URL parser: it must never crash, and what it serializes must
// parse again to the same serialization.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillfen::support::Url;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = Url::parse(input);
  if (!url) return 0;
  (void)quillfen::support::debug_form(*url);
  const auto again = Url::parse(url->href());
  if (!again || again->href() != url->href()) __builtin_trap();
  return 0;
}
