#include "protocol/payload_cut.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfen::protocol::test {
namespace {

struct CutCase {
  std::string name;
  std::size_t read;
  std::vector<std::size_t> payloads;
};

class CutPayloads : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutPayloads, GiveTheMessagesOfOneReadInOrder) {
  const auto& c = GetParam();
  std::vector<std::uint8_t> bytes(c.read);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  const auto payloads = cut_payloads(bytes);
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> joined;
  for (const auto& payload : payloads) {
    sizes.push_back(payload.size());
    joined.insert(joined.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(sizes, c.payloads);
  EXPECT_EQ(joined, bytes);
}

const CutCase cut_cases[] = {
    {"end_of_stream_is_one_empty_payload", 0, {0}},
    {"one_byte", 1, {1}},
    {"exactly_one_message", 1024, {1024}},
    {"one_byte_more", 1025, {1024, 1}},
    {"three_thousand_bytes", 3000, {1024, 1024, 952}},
    {"a_pipe_full_becomes_sixty_four_messages", 65536, std::vector<std::size_t>(64, 1024)},
    {"a_stdin_block_becomes_eight_messages", 8192, std::vector<std::size_t>(8, 1024)},
};

INSTANTIATE_TEST_SUITE_P(Cases, CutPayloads, ::testing::ValuesIn(cut_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::protocol::test
