/*
 * Runs each host case through bare_host and literal_address. For a literal it also checks that
 * resolve_tcp gives exactly one endpoint with that address and port 5002, so no resolver is
 * needed.
 */
#include "support/tcp_address.hpp"

#include <gtest/gtest.h>

namespace quillfen::support::test {
namespace {

struct HostCase {
  const char* name;
  const char* host;
  const char* bare;
  const char* literal;  // the address, or nullptr for a name
};

class HostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTest, StripsBracketsAndReadsLiterals) {
  const auto& c = GetParam();
  EXPECT_EQ(bare_host(c.host), c.bare);
  const auto address = literal_address(c.host);
  if (c.literal == nullptr) {
    // The streamed text is built only when the expectation fails, and in that case the optional
    // holds a value.
    EXPECT_FALSE(address) << address->to_string();
    return;
  }
  ASSERT_TRUE(address);
  // The expected text is the parsed form, so the long IPv6 form must come back compressed.
  EXPECT_EQ(address->to_string(), c.literal);
  // A literal needs no resolver and gives exactly itself.
  const auto endpoints = resolve_tcp(c.host, 5002);
  ASSERT_TRUE(endpoints) << endpoints.error().joined();
  ASSERT_EQ(endpoints->size(), 1u);
  EXPECT_EQ(endpoints->front().address(), *address);
  EXPECT_EQ(endpoints->front().port(), 5002);
}

// The last two cases cover the bracket edges: "[]" strips to empty and is no address, and a lone
// "[" is kept and makes the text unreadable as an address.
const HostCase host_cases[] = {
    {"ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"ipv6_in_brackets", "[::1]", "::1", "::1"},
    {"ipv6_long_form_in_brackets", "[2001:db8:0:0:0:0:0:1]", "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
    {"name", "localhost", "localhost", nullptr},
    {"empty_brackets", "[]", "", nullptr},
    {"one_bracket", "[::1", "[::1", nullptr},
};

// The case name becomes the test name, so every name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostTest, ::testing::ValuesIn(host_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfen::support::test
