/*
 * Tests rate_to_string against a table of rates and expected texts, running each case as a named
 * parameterized test. A further test checks that a returned text survives seven more calls to the
 * ring of eight buffers.
 */
#include "printers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::vestrel {
namespace {

struct RateCase {
  const char* name;
  double rate;
  const char* text;
};

class RateToString : public testing::TestWithParam<RateCase> {};

TEST_P(RateToString, FormatsWithUnit) {
  EXPECT_STREQ(rate_to_string(GetParam().rate), GetParam().text);
}

// 999.999 stays below 1000, so no unit step happens. Its hundredths are nonzero, so %.2f is used
// and rounds it to 1000.00. Unit slot 0 is a space, which gives texts such as 512 b.
const RateCase rate_cases[] = {
    {"zero", 0, "0 b"},
    {"bits", 512, "512 b"},
    {"just_under_a_kilobit", 999.999, "1000.00 b"},
    {"kilo_fraction", 1234, "1.23Kb"},
    {"kilo_fraction_below_a_hundredth", 1005, "1Kb"},
    {"mega", 100000000, "100Mb"},
    {"giga_fraction", 1500000000, "1.50Gb"},
    {"ten_giga", 10000000000.0, "10Gb"},
    {"giga_is_the_largest_unit", 1500000000000.0, "1500Gb"},
    // From 21,474,836.48 G on, the G value times 100 no longer fits 32 bits.
    {"past_32_bit_hundredths", 21474836490000000.0, "21474836.49Gb"},
    {"past_32_bit_whole", 30000000000000000.0, "30000000Gb"},
    // The largest 64-bit rate is cut to the 15 characters of a ring text.
    {"largest_64_bit", 18446744073709551615.0, "18446744073.71G"},
};

INSTANTIATE_TEST_SUITE_P(Examples, RateToString, testing::ValuesIn(rate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateToStringRing, TextStaysValidForEightCalls) {
  const char* first = rate_to_string(1000);
  // The seven calls in between take the other seven slots and leave the first text intact. The
  // eighth call after it reuses that slot and overwrites the text with 3Kb.
  for (int i = 1; i < 8; ++i) EXPECT_NE(rate_to_string(2000), first);
  EXPECT_STREQ(first, "1Kb");
  EXPECT_EQ(rate_to_string(3000), first);
  EXPECT_STREQ(first, "3Kb");
}

}  // namespace
}  // namespace quillfen::vestrel
