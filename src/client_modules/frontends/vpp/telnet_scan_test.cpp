/*
 * Checks scan_telnet_commands against a table of reads, each with its expected stop position,
 * action and front text, and checks once that the bytes after the text stay where they were. Every
 * read is copied into a heap block of exactly its length, so a sanitizer catches any byte read
 * outside it.
 */
#include "client_modules/frontends/vpp/telnet_scan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillfen::client_modules::test {
namespace {

using namespace frontends::vpp;

using namespace std::string_literals;

struct ScanCase {
  const char* name;
  std::string read;
  std::size_t position;
  VppAction action;
  std::string text;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Compares actions through their debug names, so a failed check prints the variant's name rather
// than a number.
std::string action_name(VppAction action) {
  std::string out;
  append_debug(out, action);
  return out;
}

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, StripsCommandsAndFindsTheRequest) {
  const auto& c = GetParam();
  // A heap block of exactly the read's size, so that a byte read past it is a sanitizer error.
  const std::size_t n = c.read.size();
  auto read = std::make_unique<std::uint8_t[]>(n);
  std::copy(c.read.begin(), c.read.end(), read.get());
  const TelnetScan scan = scan_telnet_commands({read.get(), n});
  EXPECT_EQ(scan.position, c.position);
  EXPECT_EQ(action_name(scan.action), action_name(c.action));
  // Guards the string built on the next line, which would read past the block if the text length
  // were greater than the read.
  ASSERT_LE(scan.text_length, n);
  EXPECT_EQ(std::string(read.get(), read.get() + scan.text_length), c.text);
}

// Worked case text_before_the_request: 'a' and 'b' move to indices 0 and 1. IAC SB at index 2,
// with option 24 at index 4, is a request. The search for the next IAC stops at index 6, so the
// scan returns position 8 and text length 2. In iac_sb_as_the_last_two_bytes the option index 4
// equals the read's length, so the cut-off subnegotiation is no request and the position becomes
// 6.
const ScanCase scan_cases[] = {
    {"terminal_type_request", "\xff\xfa\x18\x01\xff\xf0"s, 6, VppAction::send_terminal_type, ""},
    {"will_echo_will_sga_then_text", "\xff\xfb\x01\xff\xfb\x03hello"s, 11, VppAction::no_op,
     "hello"},
    {"option_24_inside_another_subnegotiation",
     "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"
     "abc"s,
     12, VppAction::no_op, "abc"},
    {"request_followed_by_text", "\xff\xfa\x18\x01\xff\xf0vpp# "s, 6, VppAction::send_terminal_type,
     ""},
    {"text_before_the_request", "ab\xff\xfa\x18\x01\xff\xf0"s, 8, VppAction::send_terminal_type,
     "ab"},
    {"request_after_another_subnegotiation", "\xff\xfa\x20\x00\xff\xf0\xff\xfa\x18\x01\xff\xf0"s,
     12, VppAction::send_terminal_type, ""},
    {"request_without_se", "x\xff\xfa\x18\x01\xff"s, 7, VppAction::send_terminal_type, "x"},
    {"request_without_closing_iac", "\xff\xfa\x18\x01"s, 6, VppAction::send_terminal_type, ""},
    {"request_cut_after_its_option", "\xff\xfa\x18"s, 5, VppAction::send_terminal_type, ""},
    {"command_cut_after_two_bytes", "ok\xff\xfb"s, 5, VppAction::no_op, "ok"},
    {"command_cut_after_one_byte", "ok\xff"s, 5, VppAction::no_op, "ok"},
    {"iac_sb_as_the_last_two_bytes", "ok\xff\xfa"s, 6, VppAction::no_op, "ok"},
    {"other_subnegotiation_without_close", "a\xff\xfa\x20\x01\x02"s, 8, VppAction::no_op, "a"},
    {"only_commands", "\xff\xfd\x18\xff\xfb\x01"s, 6, VppAction::no_op, ""},
    {"doubled_iac_is_a_command",
     "a\xff\xff"
     "bc"s,
     5, VppAction::no_op, "ac"},
    {"iac_inside_parameters_ends_the_subnegotiation", "\xff\xfa\x20\x01\xff\xffxy"s, 8,
     VppAction::no_op, "xy"},
    {"text_between_commands_keeps_its_order",
     "a\xff\xfb\x01"
     "b\xff\xfd\x03"
     "c"s,
     9, VppAction::no_op, "abc"},
    {"plain_text", "vpp# "s, 5, VppAction::no_op, "vpp# "},
};
INSTANTIATE_TEST_SUITE_P(Telnet, Scan, testing::ValuesIn(scan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text "hello" overwrites the first five bytes; the six bytes after it, the last command byte
// and the old text, are left as they were.
TEST(Telnet, TextMovesToTheFrontAndTheRestStays) {
  std::string read = "\xff\xfb\x01\xff\xfb\x03hello"s;
  const TelnetScan scan =
      scan_telnet_commands({reinterpret_cast<std::uint8_t*>(read.data()), read.size()});
  EXPECT_EQ(scan.text_length, 5u);
  EXPECT_EQ(read, "hello\x03hello");
}

}  // namespace
}  // namespace quillfen::client_modules::test
