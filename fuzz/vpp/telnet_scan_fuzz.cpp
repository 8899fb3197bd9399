// Feeds arbitrary reads to the Telnet scan and the UTF-8 carry, as the VPP exchange does: the
// scan must never touch a byte outside the read (each read is a heap block of its exact size),
// its position and text length stay in their bounds, and the carry shows only valid UTF-8
// and loses no text byte: what it has shown plus what it holds back is all the text so far.
//
// Input: reads, each a length byte (1 to 100 bytes follow) and its bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "client_modules/frontends/vpp/telnet_scan.hpp"
#include "client_modules/frontends/vpp/utf8_carry.hpp"
#include "support/utf8.hpp"

using namespace quillfen::client_modules::frontends::vpp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Utf8Carry carry(100);
  std::vector<std::uint8_t> text;
  std::vector<std::uint8_t> shown;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = data[at++] % 100 + 1;
    if (n > size - at) n = size - at;
    if (n == 0) break;
    auto read = std::make_unique<std::uint8_t[]>(n);
    std::copy(data + at, data + at + n, read.get());
    at += n;

    const TelnetScan scan = scan_telnet_commands({read.get(), n});
    if (scan.position > n + 2 || scan.text_length > n || scan.text_length > scan.position) {
      __builtin_trap();
    }
    for (std::size_t i = 0; i < scan.text_length; ++i) {
      if (read[i] == 0xff) __builtin_trap();
    }
    if (scan.action == VppAction::send_terminal_type) continue;
    if (scan.position < n) __builtin_trap();

    text.insert(text.end(), read.get(), read.get() + scan.text_length);
    auto taken = carry.take({read.get(), scan.text_length});
    if (!taken) return 0;
    if (quillfen::support::utf8_first_fault(*taken)) __builtin_trap();
    shown.insert(shown.end(), taken->begin(), taken->end());
    if (text.size() - shown.size() > 3 || !std::equal(shown.begin(), shown.end(), text.begin())) {
      __builtin_trap();
    }
  }
  if (carry.finish() && shown != text) __builtin_trap();
  return 0;
}
