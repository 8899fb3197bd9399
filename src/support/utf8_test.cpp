/*
 * Runs each row through utf8_valid and utf8_valid_up_to and requires both to give the row's
 * validity; rows cover each sequence length, the second-byte limits after E0, ED, F0 and F4, stray
 * and cut sequences, and ASCII runs long enough for the eight-byte skip.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace quillfen::support::test {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

class Utf8ValidTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ValidTest, AcceptsOnlyStrictUtf8) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_valid(c.text), c.valid);
  // The whole-text check and the fault search agree.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
  // The valid prefix reaches the end exactly when the text is valid.
  EXPECT_EQ(utf8_valid_up_to(bytes) == c.text.size(), c.valid);
}

// invalid_after_ascii_words puts the bad byte after two full eight-byte words, so the fault is
// found once the word skip stops.
const Utf8Case utf8_cases[] = {
    {"empty", "", true},
    {"ascii_longer_than_a_word", "unix:///tmp/socket-path", true},
    {"two_bytes", "\xc3\xa9", true},
    {"three_bytes", "\xe2\x82\xac", true},
    {"four_bytes", "\xf0\x9f\x98\x80", true},
    {"largest_code_point", "\xf4\x8f\xbf\xbf", true},
    {"overlong_two_bytes", "\xc0\xaf", false},
    {"overlong_three_bytes", "\xe0\x80\xaf", false},
    {"overlong_four_bytes", "\xf0\x80\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"above_largest_code_point", "\xf4\x90\x80\x80", false},
    {"lead_f5", "\xf5\x80\x80\x80", false},
    {"lone_continuation", "a\x80", false},
    {"cut_at_the_end", "abc\xe2\x82", false},
    {"ascii_in_place_of_a_continuation", "\xe2\x41\xac", false},
    {"invalid_after_ascii_words", std::string("0123456789abcdef\xff"), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ValidTest, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfen::support::test
