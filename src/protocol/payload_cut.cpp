#include "protocol/payload_cut.hpp"

#include <algorithm>

namespace quillfen::protocol {

std::vector<std::span<const std::uint8_t>> cut_payloads(std::span<const std::uint8_t> bytes,
                                                        std::size_t most) {
  std::vector<std::span<const std::uint8_t>> payloads;
  if (bytes.empty()) {
    payloads.push_back(bytes);
    return payloads;
  }
  payloads.reserve((bytes.size() + most - 1) / most);
  for (std::size_t at = 0; at < bytes.size(); at += most) {
    payloads.push_back(bytes.subspan(at, std::min(most, bytes.size() - at)));
  }
  return payloads;
}

}  // namespace quillfen::protocol
