/*
 * Table-driven tests of parse_decimal and program_name, each case named by its first field so that
 * a failure shows which input broke it, plus the validator's refusal text and the exact text of a
 * usage error.
 */
#include "support/command_line.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "support/program_name.hpp"

namespace quillfen::support::test {
namespace {

struct DecimalCase {
  const char* name;
  const char* text;
  std::uint64_t max;
  std::optional<std::uint64_t> value;
};

class DecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, ReadsPlainDecimalWithinTheLimit) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_decimal(c.text, c.max), c.value);
}

// Traced examples: "0010" reads 0, 0, 1, 0 to 10, the leading zeros not taken as octal; the
// 23-digit case reaches 9999999999 at its tenth digit, above 4294967295, and stops there before
// the running value could overflow 64 bits.
const DecimalCase decimal_cases[] = {
    {"zero", "0", 255, 0},
    {"largest", "255", 255, 255},
    {"one_above", "256", 255, std::nullopt},
    {"leading_zeros_are_decimal", "0010", 255, 10},
    {"plus_sign", "+7", 255, 7},
    {"plus_alone", "+", 255, std::nullopt},
    {"two_plus_signs", "++7", 255, std::nullopt},
    {"minus_sign", "-1", 255, std::nullopt},
    {"empty", "", 255, std::nullopt},
    {"leading_blank", " 7", 255, std::nullopt},
    {"trailing_blank", "7 ", 255, std::nullopt},
    {"hex_prefix", "0x10", 255, std::nullopt},
    {"largest_32_bit", "4294967295", 4294967295u, 4294967295u},
    {"above_32_bit", "4294967296", 4294967295u, std::nullopt},
    {"many_digits_stop_at_the_limit", "99999999999999999999999", 4294967295u, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecimalTest, ::testing::ValuesIn(decimal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecimalValidator, RefusesWithTheGivenExpectation) {
  const CLI::Validator check = decimal_validator(9, "not a digit");
  // "+9" sits exactly at the limit of 9; "10" has only digits but goes past it, and the refusal
  // still carries the expectation text given, not one about its value.
  std::string good = "+9", bad = "10";
  EXPECT_EQ(check(good), "");
  EXPECT_EQ(check(bad), "invalid value '10': not a digit");
}

struct ProgramNameCase {
  const char* name;
  const char* argv0;
  const char* program;
};

class ProgramNameTest : public ::testing::TestWithParam<ProgramNameCase> {};

TEST_P(ProgramNameTest, TakesWhatFollowsTheLastSlash) {
  const auto& c = GetParam();
  EXPECT_STREQ(program_name(c.argv0, "fallback"), c.program);
}

// An argv0 ending in a slash has nothing after it and falls back, just as a null or an empty one
// does.
const ProgramNameCase program_name_cases[] = {
    {"bare", "server", "server"},
    {"absolute_path", "/usr/local/bin/client", "client"},
    {"relative_path", "./build/vestrel", "vestrel"},
    {"no_argv0", nullptr, "fallback"},
    {"empty", "", "fallback"},
    {"trailing_slash", "/usr/bin/", "fallback"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProgramNameTest, ::testing::ValuesIn(program_name_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageError, NamesTheErrorTheUsageLineAndHelp) {
  CLI::App app{"", "prog"};
  std::string socket;
  app.add_option("SOCKET", socket, "Set the unix socket path")->required()->type_name("");
  std::ostringstream err;
  const ArgsExit exit = usage_error(err, app, "something is wrong");
  EXPECT_EQ(exit.status, 2);
  // The expected text holds the whole first line of app.help(), the usage line, between the error
  // and the pointer to --help.
  EXPECT_EQ(err.str(),
            "error: something is wrong\n\nUsage: prog [OPTIONS] SOCKET\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace quillfen::support::test
