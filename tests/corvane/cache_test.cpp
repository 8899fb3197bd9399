// Cache listings in text and JSON: static, dynamic and expired entries, tick arithmetic,
// empty caches and the cap on the number of entries a dump can hold.

#include <sstream>

#include "harness.hpp"

namespace quillfen::corvane::test {
namespace {

// At 100 ticks a second: a static entry (bits 13 to 15 of its tag set as well), entries that
// live 2.5 and 1.01 seconds, and entries that expired now, half a second and two seconds ago.
// Truncating division gives 2, 1, 0, 0 and -1 where flooring would give 2, 1, 0, -1 and -2.
const std::string mixed =
    "clock 1000 100\n"
    "iface bng0 em0\n"
    "entry bng0 00:1a:2b:3c:4d:5e 0xf00a 0 900 950\n"
    "entry bng0 00:1a:2b:3c:4d:5f 0x0fff 1250 850 1000\n"
    "entry bng0 02:00:00:00:00:01 0xe014 1000 0 500\n"
    "entry bng0 02:00:00:00:00:02 0x0001 950 1000 1000\n"
    "entry bng0 02:00:00:00:00:03 0x0001 801 1000 1000\n"
    "entry bng0 02:00:00:00:00:04 0x0002 1101 1000 1000\n"
    "iface bng1\n"
    "entry bng1 0e:00:00:00:00:09 0x1005 0 0 0\n";

// The clock is about to wrap: the expiry tick past the wrap lies one second ahead, the
// creation tick one second behind.
const std::string wrapping =
    "clock 2147483600 100\n"
    "iface bng0\n"
    "entry bng0 0a:00:00:00:00:01 0x0064 -2147483596 2147483500 -2147483646\n";

const std::string empty = "clock 1000 100\niface bng0 em0\niface bng1\n" +
                          std::string("entry bng1 0e:00:00:00:00:09 0x1005 0 0 0\n");

const Case cache_cases[] = {
    {"show_static_dynamic_and_expired",
     mixed,
     {"bng0", "show"},
     0,
     "00:1a:2b:3c:4d:5e   10 static\n"
     "00:1a:2b:3c:4d:5f 4095 2\n"
     "02:00:00:00:00:01   20 expired\n"
     "02:00:00:00:00:02    1 expired\n"
     "02:00:00:00:00:03    1 expired\n"
     "02:00:00:00:00:04    2 1\n",
     "",
     std::nullopt},
    {"json_static_dynamic_and_expired",
     mixed,
     {"bng0", "json"},
     0,
     "{\"cache\":\n"
     " [{\"haddr\": \"00:1a:2b:3c:4d:5e\", \"vid\": 10, \"created\": {W-1}, \"updated\": {W}, "
     "\"type\": \"static\", \"ttl\": -1},\n"
     "  {\"haddr\": \"00:1a:2b:3c:4d:5f\", \"vid\": 4095, \"created\": {W-1}, \"updated\": {W}, "
     "\"type\": \"dynamic\", \"ttl\": 2},\n"
     "  {\"haddr\": \"02:00:00:00:00:01\", \"vid\": 20, \"created\": {W-10}, \"updated\": {W-5}, "
     "\"type\": \"dynamic\", \"ttl\": 0},\n"
     "  {\"haddr\": \"02:00:00:00:00:02\", \"vid\": 1, \"created\": {W}, \"updated\": {W}, "
     "\"type\": \"dynamic\", \"ttl\": 0},\n"
     "  {\"haddr\": \"02:00:00:00:00:03\", \"vid\": 1, \"created\": {W}, \"updated\": {W}, "
     "\"type\": \"dynamic\", \"ttl\": -1},\n"
     "  {\"haddr\": \"02:00:00:00:00:04\", \"vid\": 2, \"created\": {W}, \"updated\": {W}, "
     "\"type\": \"dynamic\", \"ttl\": 1}]}\n",
     "",
     std::nullopt},
    {"show_across_the_tick_wrap",
     wrapping,
     {"bng0", "show"},
     0,
     "0a:00:00:00:00:01  100 1\n",
     "",
     std::nullopt},
    {"json_across_the_tick_wrap",
     wrapping,
     {"bng0", "json"},
     0,
     "{\"cache\":\n"
     " [{\"haddr\": \"0a:00:00:00:00:01\", \"vid\": 100, \"created\": {W-1}, \"updated\": {W}, "
     "\"type\": \"dynamic\", \"ttl\": 1}]}\n",
     "",
     std::nullopt},
    {"show_empty_cache", empty, {"bng0", "show"}, 0, "", "", std::nullopt},
    {"json_empty_cache", empty, {"bng0", "json"}, 0, "{\"cache\":\n []}\n", "", std::nullopt},
    {"show_and_json_in_one_call",
     wrapping,
     {"bng0", "show", "json", "show"},
     0,
     "0a:00:00:00:00:01  100 1\n"
     "{\"cache\":\n"
     " [{\"haddr\": \"0a:00:00:00:00:01\", \"vid\": 100, \"created\": {W-1}, \"updated\": {W}, "
     "\"type\": \"dynamic\", \"ttl\": 1}]}\n"
     "0a:00:00:00:00:01  100 1\n",
     "",
     std::nullopt},
    {"set_entry_lists_as_static",
     empty,
     {"bng0", "set", "0e:00:00:00:00:0a", "300", "json"},
     0,
     "{\"cache\":\n"
     " [{\"haddr\": \"0e:00:00:00:00:0a\", \"vid\": 300, \"created\": {W}, \"updated\": {W}, "
     "\"type\": \"static\", \"ttl\": -1}]}\n",
     "",
     "clock 1000 100\niface bng0 em0\nentry bng0 0e:00:00:00:00:0a 0x112c 1000 1000 1000\n"
     "iface bng1\nentry bng1 0e:00:00:00:00:09 0x1005 0 0 0\n"},
    {"entries_without_a_tick_rate_fail",
     "clock 1000 0\niface bng0\nentry bng0 0e:00:00:00:00:01 0x1005 0 0 0\n",
     {"bng0", "json"},
     255,
     "",
     "bng0: Input/output error\n",
     std::nullopt},
    // The wrapped difference is the lowest 32-bit value, which a rate of -1 cannot divide.
    {"entries_with_a_negative_tick_rate_fail",
     "clock -2147483648 -1\niface bng0\nentry bng0 0e:00:00:00:00:01 0x0005 0 0 0\n",
     {"bng0", "show"},
     255,
     "",
     "bng0: Input/output error\n",
     std::nullopt},
    {"empty_cache_without_a_tick_rate",
     "clock 1000 0\niface bng0\n",
     {"bng0", "json"},
     0,
     "{\"cache\":\n []}\n",
     "",
     std::nullopt},
    {"show_on_a_missing_interface_fails",
     empty,
     {"bng7", "show"},
     255,
     "",
     "bng7: No such device or address\n",
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cache, CorvaneCase, testing::ValuesIn(cache_cases), case_name);

// A driver whose cache outgrows the buffer reports its full count; only what the buffer
// holds may be listed.
TEST(CorvaneCache, DumpIsCutToTheEntriesTheBufferHolds) {
  Sandbox box;
  const std::string state = "clock 5 100\niface bng0\nbulk bng0 699051\n";
  box.write("bng.state", state);
  const Outcome run = run_corvane(box, {"bng0", "show"});
  ASSERT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::size_t lines = 0;
  std::string line;
  std::string last;
  for (std::istringstream in(run.out); std::getline(in, line); ++lines) last = line;
  EXPECT_EQ(lines, 699050u);
  EXPECT_EQ(last, "02:00:00:0a:aa:a9 2900 60");
}

}  // namespace
}  // namespace quillfen::corvane::test
