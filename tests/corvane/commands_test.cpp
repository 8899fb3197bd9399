// Interface commands, cache entry commands, command chains, the interface-name rule and
// usage errors, each checked against the kernel state the call leaves behind.

#include "harness.hpp"

namespace quillfen::corvane::test {
namespace {

// Only a clock line, so every interface a case names is missing.
const std::string no_interface = "clock 0 1000\n";
const std::string bng0 = "clock 0 1000\niface bng0\n";

// Each Case lists its name, the starting state, corvane's words, the exit status, stdout, stderr
// and the expected state afterwards. In the first case, bng0 and bng2 exist. The created interface
// becomes bng1, the gap between them, and the later "parent em0" applies to that assigned name. In
// the long-name case, the 21-character name is cut to the 15 characters "bng100000000000" in
// requests and in create's output. The failing del still reports the full name. The parent field
// holds 16 characters, as the whole-field case reads back unchanged.
const Case interface_cases[] = {
    {"create_on_bng_prints_the_assigned_name_and_later_commands_use_it",
     "clock 0 1000\niface bng0\niface bng2\n",
     {"bng", "create", "parent", "em0", "parent"},
     0,
     "bng1\nem0\n",
     "",
     "clock 0 1000\niface bng0\niface bng2\niface bng1 em0\n"},
    {"create_then_destroy_the_assigned_name",
     no_interface,
     {"bng", "create", "destroy"},
     0,
     "bng0\n",
     "",
     std::nullopt},
    // The earlier requests leave a data pointer in the request; create must not pass it on.
    {"create_after_other_requests",
     bng0,
     {"bng0", "parent", "em0", "destroy", "create", "parent"},
     0,
     "\n",
     "",
     bng0},
    {"create_with_a_unit_prints_nothing",
     no_interface,
     {"bng3", "create"},
     0,
     "",
     "",
     "clock 0 1000\niface bng3\n"},
    {"create_of_an_existing_interface_fails",
     "clock 0 1000\niface bng3\n",
     {"bng3", "create"},
     255,
     "",
     "bng3: File exists\n",
     std::nullopt},
    {"create_of_a_name_the_kernel_refuses_fails",
     no_interface,
     {"bng12x", "create"},
     255,
     "",
     "bng12x: Invalid argument\n",
     std::nullopt},
    {"destroy", "clock 0 1000\niface bng0\niface bng1 em0\n", {"bng1", "destroy"}, 0, "", "", bng0},
    {"destroy_of_a_missing_interface_fails",
     bng0,
     {"bng4", "destroy"},
     255,
     "",
     "bng4: No such device or address\n",
     std::nullopt},
    {"parent_set_and_get",
     bng0,
     {"bng0", "parent", "em0", "parent"},
     0,
     "em0\n",
     "",
     "clock 0 1000\niface bng0 em0\n"},
    {"parent_before_a_command_word_takes_it_as_the_parent",
     "clock 0 1000\niface bng0 em0\n",
     {"bng0", "parent", "show"},
     0,
     "",
     "",
     "clock 0 1000\niface bng0 show\n"},
    {"parent_of_an_unbound_interface_is_empty",
     bng0,
     {"bng0", "parent"},
     0,
     "\n",
     "",
     std::nullopt},
    {"parent_name_is_cut_to_15_characters",
     bng0,
     {"bng0", "parent", "em0123456789abcdef", "parent"},
     0,
     "em0123456789abc\n",
     "",
     "clock 0 1000\niface bng0 em0123456789abc\n"},
    {"parent_that_fills_the_whole_field",
     "clock 0 1000\niface bng0 em0123456789abcd\n",
     {"bng0", "parent"},
     0,
     "em0123456789abcd\n",
     "",
     std::nullopt},
    {"parent_of_a_missing_interface_fails",
     no_interface,
     {"bng0", "parent"},
     255,
     "",
     "bng0: No such device or address\n",
     std::nullopt},
    {"long_name_is_cut_in_requests_and_reported_in_full",
     no_interface,
     {"bng100000000000000777", "create", "parent", "em0", "set", "aa:bb:cc:dd:ee:ff", "10", "del",
      "02:00:00:00:00:01"},
     255,
     "bng100000000000\n",
     "bng100000000000000777: No such file or directory\n",
     "clock 0 1000\niface bng100000000000 em0\n"
     "entry bng100000000000 aa:bb:cc:dd:ee:ff 0x100a 0 0 0\n"},
};
// Test names come from each case's name through case_name.
INSTANTIATE_TEST_SUITE_P(Interface, CorvaneCase, testing::ValuesIn(interface_cases), case_name);

// A request would fail with EIO here, so a status of 22 shows that none was issued.
const std::string set_fails = "clock 0 1000\nfail set 5\nfail del 5\niface bng0\n";

// Builds a successful set on bng0. The expected state gains the entry with zero times. In the
// cases below, the tag is 0x1000 plus the vid: vid 10 gives 0x100a, 4095 gives 0x1fff and 12 gives
// 0x100c.
Case set_case(std::string name, std::string haddr, std::string vid, std::string entry) {
  return {std::move(name),
          bng0,
          {"bng0", "set", std::move(haddr), std::move(vid)},
          0,
          "",
          "",
          bng0 + "entry bng0 " + entry + " 0 0 0\n"};
}

// Prepends the interface name and expects status 22 with "Invalid argument". The rejected inputs
// cover vids outside 1 to 4095, non-numbers, values beyond long, five groups, dashes and an empty
// address.
Case unreadable_case(std::string name, std::vector<std::string> args) {
  args.insert(args.begin(), "bng0");
  return {std::move(name), set_fails, std::move(args), 22, "", "bng0: Invalid argument\n",
          std::nullopt};
}

// The del case passes seven groups and removes the six-group entry, which shows that the extra
// group is ignored. The other entry stays.
const Case entry_cases[] = {
    {"set_then_show",
     bng0,
     {"bng0", "set", "aa:bb:cc:dd:ee:ff", "10", "show"},
     0,
     "aa:bb:cc:dd:ee:ff   10 static\n",
     "",
     bng0 + "entry bng0 aa:bb:cc:dd:ee:ff 0x100a 0 0 0\n"},
    set_case("set_upper_case_address_highest_vid", "AA:BB:CC:DD:EE:FF", "4095",
             "aa:bb:cc:dd:ee:ff 0x1fff"),
    set_case("set_single_digit_groups_lowest_vid", "a:b:c:d:e:f", "1", "0a:0b:0c:0d:0e:0f 0x1001"),
    set_case("set_ignores_a_seventh_group", "aa:bb:cc:dd:ee:ff:11", "7",
             "aa:bb:cc:dd:ee:ff 0x1007"),
    set_case("set_ignores_text_after_the_vid", "02:00:00:00:00:01", "12abc",
             "02:00:00:00:00:01 0x100c"),
    unreadable_case("set_vid_0", {"set", "aa:bb:cc:dd:ee:ff", "0"}),
    unreadable_case("set_vid_4096", {"set", "aa:bb:cc:dd:ee:ff", "4096"}),
    unreadable_case("set_vid_negative", {"set", "aa:bb:cc:dd:ee:ff", "-1"}),
    unreadable_case("set_vid_not_a_number", {"set", "aa:bb:cc:dd:ee:ff", "abc"}),
    unreadable_case("set_vid_out_of_range_of_long",
                    {"set", "aa:bb:cc:dd:ee:ff", "99999999999999999999"}),
    unreadable_case("set_address_of_five_groups", {"set", "aa:bb:cc:dd:ee", "10"}),
    unreadable_case("set_address_with_dashes", {"set", "aa-bb-cc-dd-ee-ff", "10"}),
    unreadable_case("set_empty_address", {"set", "", "10"}),
    unreadable_case("del_address_of_five_groups", {"del", "aa:bb:cc:dd:ee"}),
    {"del",
     bng0 + "entry bng0 aa:bb:cc:dd:ee:ff 0x100a 0 0 0\n"
            "entry bng0 02:00:00:00:00:01 0x0014 500 0 0\n",
     {"bng0", "del", "aa:bb:cc:dd:ee:ff:00"},
     0,
     "",
     "",
     bng0 + "entry bng0 02:00:00:00:00:01 0x0014 500 0 0\n"},
    {"del_of_a_missing_entry_fails",
     bng0,
     {"bng0", "del", "aa:bb:cc:dd:ee:ff"},
     255,
     "",
     "bng0: No such file or directory\n",
     std::nullopt},
    {"set_on_a_missing_interface_fails",
     no_interface,
     {"bng0", "set", "aa:bb:cc:dd:ee:ff", "10"},
     255,
     "",
     "bng0: No such device or address\n",
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Entry, CorvaneCase, testing::ValuesIn(entry_cases), case_name);

// Commands before the failing one keep their effect (the parent, the entry, the printed listing),
// and nothing after it runs. An error from the driver exits with 255, but an unreadable vid exits
// with 22.
const Case chain_cases[] = {
    {"failed_set_stops_the_chain_and_keeps_the_parent",
     set_fails,
     {"bng0", "parent", "em0", "set", "aa:bb:cc:dd:ee:ff", "10", "show"},
     255,
     "",
     "bng0: Input/output error\n",
     "clock 0 1000\nfail set 5\nfail del 5\niface bng0 em0\n"},
    {"failed_dump_stops_the_chain_and_keeps_the_entry",
     "clock 0 1000\nfail dump 12\niface bng0\n",
     {"bng0", "set", "aa:bb:cc:dd:ee:ff", "10", "json", "destroy"},
     255,
     "",
     "bng0: Cannot allocate memory\n",
     "clock 0 1000\nfail dump 12\niface bng0\nentry bng0 aa:bb:cc:dd:ee:ff 0x100a 0 0 0\n"},
    {"unreadable_vid_stops_the_chain_after_output",
     bng0 + "entry bng0 02:00:00:00:00:01 0x1014 0 0 0\n",
     {"bng0", "parent", "em0", "show", "set", "aa:bb:cc:dd:ee:ff", "4096", "destroy"},
     22,
     "02:00:00:00:00:01   20 static\n",
     "bng0: Invalid argument\n",
     "clock 0 1000\niface bng0 em0\nentry bng0 02:00:00:00:00:01 0x1014 0 0 0\n"},
};
INSTANTIATE_TEST_SUITE_P(Chain, CorvaneCase, testing::ValuesIn(chain_cases), case_name);

// Usage errors exit with status 1 and print usage_text. Earlier commands in the chain still take
// effect, such as the parent, the printed listing and the created bng0. A bad interface name is
// reported as "Invalid argument" before the command word is looked at.
const Case usage_cases[] = {
    {"no_words", bng0, {}, 1, "", usage_text, std::nullopt},
    {"only_a_name", bng0, {"bng0"}, 1, "", usage_text, std::nullopt},
    {"unknown_command", bng0, {"bng0", "frobnicate"}, 1, "", usage_text, std::nullopt},
    {"command_words_are_case_sensitive", bng0, {"bng0", "Show"}, 1, "", usage_text, std::nullopt},
    {"set_with_only_an_address_after_earlier_commands",
     bng0 + "entry bng0 02:00:00:00:00:01 0x1014 0 0 0\n",
     {"bng0", "parent", "em0", "show", "set", "aa:bb:cc:dd:ee:ff"},
     1,
     "02:00:00:00:00:01   20 static\n",
     usage_text,
     "clock 0 1000\niface bng0 em0\nentry bng0 02:00:00:00:00:01 0x1014 0 0 0\n"},
    {"del_without_an_address_after_create",
     no_interface,
     {"bng0", "create", "del"},
     1,
     "",
     usage_text,
     bng0},
    {"name_is_checked_before_the_command",
     bng0,
     {"em0", "frobnicate"},
     1,
     "",
     "em0: Invalid argument\n",
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Usage, CorvaneCase, testing::ValuesIn(usage_cases), case_name);

// Every name is known to the kernel, so a refusal can only come from corvane itself.
const std::string every_name =
    "clock 0 1000\niface bng em0\niface bng0 em0\niface bng12x em0\niface bngx em0\n"
    "iface bn0 em0\niface em0 em0\niface BNG0 em0\n";

// Accepted names read back em0 with status 0 and leave the expected state empty, since {} gives an
// empty optional. Refused names exit with status 1 and "Invalid argument".
Case name_case(std::string name, std::string ifname, bool accepted) {
  if (accepted) return {std::move(name), every_name, {ifname, "parent"}, 0, "em0\n", "", {}};
  return {std::move(name), every_name, {ifname, "parent"}, 1, "", ifname + ": Invalid argument\n",
          std::nullopt};
}

// These cases accept "bng" alone or followed by a digit, whatever follows the digits. They refuse
// other prefixes, upper case and the empty name.
const Case name_cases[] = {
    name_case("bng", "bng", true),
    name_case("bng0", "bng0", true),
    name_case("bng12x", "bng12x", true),
    name_case("bngx", "bngx", false),
    name_case("bn0", "bn0", false),
    name_case("em0", "em0", false),
    name_case("upper_case_BNG0", "BNG0", false),
    // The report keeps the colon even when the name before it is empty.
    {"empty", every_name, {"", "parent"}, 1, "", ": Invalid argument\n", std::nullopt},
};
// Test names come from each case's name through case_name.
INSTANTIATE_TEST_SUITE_P(Name, CorvaneCase, testing::ValuesIn(name_cases), case_name);

}  // namespace
}  // namespace quillfen::corvane::test
