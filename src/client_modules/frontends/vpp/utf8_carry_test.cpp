/*
 * Feeds each case's reads through one Utf8Carry, collects what each take shows, and stops at the
 * first take that fails. finish is checked only when every read succeeded, so the error belongs
 * either to a read or to the end.
 */
#include "client_modules/frontends/vpp/utf8_carry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfen::client_modules::test {
namespace {

using namespace frontends::vpp;

using namespace std::string_literals;

struct CarryCase {
  const char* name;
  std::vector<std::string> texts;  // the text of successive reads
  std::vector<std::string> shown;  // what each read shows, up to the one that fails
  std::string error;               // the error of a read or of the end; empty for none
};
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class Carry : public testing::TestWithParam<CarryCase> {};

TEST_P(Carry, ShowsWholeCharactersAcrossReads) {
  const auto& c = GetParam();
  // The capacity only sizes the first reservation of the piece; every case's text is shorter than
  // it.
  Utf8Carry carry(100);
  std::vector<std::string> shown;
  std::string error;
  for (const auto& text : c.texts) {
    auto taken = carry.take({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!taken) {
      error = taken.error().message();
      break;
    }
    // Each successful take is copied at once, because its span is valid only until the next call.
    shown.emplace_back(taken->begin(), taken->end());
  }
  if (error.empty()) {
    auto finished = carry.finish();
    if (!finished) error = finished.error().message();
  }
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(error, c.error);
}

// In carried_bytes_count_first, the first read holds back 0xc3 and shows nothing. The second piece
// is 0xc3 0xa9 'a' 'b' 0xc0, and its invalid byte is at index 4 of the piece, not index 3 of the
// read's text. In invalid_after_a_valid_prefix, the first two bytes of a three-byte sequence
// followed by 'A' form one invalid sequence of 2 bytes.
const CarryCase carry_cases[] = {
    {"ascii", {"vpp# ", "ok\n"}, {"vpp# ", "ok\n"}, ""},
    {"two_bytes_split", {"caf\xc3", "\xa9!"}, {"caf", "\xc3\xa9!"}, ""},
    {"four_bytes_split_after_one", {"\xf0", "\x9f\x98\x80"}, {"", "\xf0\x9f\x98\x80"}, ""},
    {"four_bytes_split_after_three", {"a\xf0\x9f\x98", "\x80"}, {"a", "\xf0\x9f\x98\x80"}, ""},
    {"four_bytes_over_four_reads",
     {"\xf0", "\x9f", "\x98", "\x80"},
     {"", "", "", "\xf0\x9f\x98\x80"},
     ""},
    {"carried_over_a_read_without_text", {"\xe2\x82", "", "\xac"}, {"", "", "\xe2\x82\xac"}, ""},
    {"invalid_in_one_read",
     {"ok",
      "ab\xff"
      "cd"},
     {"ok"},
     "invalid utf-8 sequence of 1 bytes from index 2"},
    {"invalid_after_a_valid_prefix",
     {"\xe2\x82"
      "A"},
     {},
     "invalid utf-8 sequence of 2 bytes from index 0"},
    {"carried_byte_then_no_continuation",
     {"ab\xc3", "("},
     {"ab"},
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"carried_bytes_count_first",
     {"\xc3",
      "\xa9"
      "ab\xc0"},
     {""},
     "invalid utf-8 sequence of 1 bytes from index 4"},
    {"overlong_cut_is_invalid_at_once",
     {"\xe0\x80"},
     {},
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"surrogate_is_invalid",
     {"\xed\xa0\x80"},
     {},
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"incomplete_at_the_end", {"abc\xc3"}, {"abc"}, "incomplete utf-8 byte sequence from index 0"},
    {"incomplete_over_two_reads_at_the_end",
     {"\xf0\x9f", "\x98"},
     {"", ""},
     "incomplete utf-8 byte sequence from index 0"},
};
INSTANTIATE_TEST_SUITE_P(Utf8, Carry, testing::ValuesIn(carry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfen::client_modules::test
