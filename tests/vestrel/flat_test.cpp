// The flat listing of -f and -a: merging, clearing, JSON, and failed requests.

#include <string>

#include "run_vestrel.hpp"

namespace quillfen::vestrel::test {
namespace {

// Four entries for the merge cases: the first two are q on em0 side by side, and the last is q
// again after r. Fields left out read as zero in every expected listing.
const std::string qqrq = R"(
flat queue=q if=em0 pkts=1 bytes=100 droppkts=0 dropbytes=0 qlength=1 time=5
flat queue=q if=em0 pkts=2 bytes=200 droppkts=1 dropbytes=50 qlength=2 time=3
flat queue=r if=em0 pkts=4 bytes=400 qlength=0 time=7
flat queue=q if=em0 pkts=8 bytes=800 time=1
)";

// Only neighbouring entries with the same queue and interface merge: the first two give pkts
// 1+2=3, bytes 100+200=300, drops 1 and 50, qlength 1+2=3 and time max(5,3)=5; the last q stays on
// its own because r comes between.
const std::string qqrq_merged =
    " Queue q Interface em0 [ pkts: 3  bytes: 300  dropped pkts: 1 bytes: 50 qlength: 3 Time 5ms]\n"
    " Queue r Interface em0 [ pkts: 4  bytes: 400  dropped pkts: 0 bytes: 0 qlength: 0 Time 7ms]\n"
    " Queue q Interface em0 [ pkts: 8  bytes: 800  dropped pkts: 0 bytes: 0 qlength: 0 Time 1ms]\n";

// With -a each entry is printed as it came, in order, and none are merged.
const std::string qqrq_all =
    " Queue q Interface em0 [ pkts: 1  bytes: 100  dropped pkts: 0 bytes: 0 qlength: 1 Time 5ms]\n"
    " Queue q Interface em0 [ pkts: 2  bytes: 200  dropped pkts: 1 bytes: 50 qlength: 2 Time 3ms]\n"
    " Queue r Interface em0 [ pkts: 4  bytes: 400  dropped pkts: 0 bytes: 0 qlength: 0 Time 7ms]\n"
    " Queue q Interface em0 [ pkts: 8  bytes: 800  dropped pkts: 0 bytes: 0 qlength: 0 Time 1ms]\n";

// One list request, then one get per entry for indexes 0 to 3; with -c every request, the list
// request included, carries clear=1.
const std::string qqrq_log =
    "DIOCGETALTQS ticket=0 index=0 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=0 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=1 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=2 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=3 flat=1 clear=1\n";

// Queue lengths add up in 16 bits; the merged time is the larger one.
const std::string wrap_and_interfaces = R"(
flat queue=q if=em0 pkts=1 bytes=1 qlength=40000 time=5
flat queue=q if=em0 pkts=1 bytes=1 qlength=30000 time=9
flat queue=q if=em1 pkts=1 bytes=1 qlength=1 time=1
)";

// Four different queues, so nothing merges, and the scenario makes the third get fail with EBUSY.
// By then -a has printed a and b, while -f has printed only a, because b's group is still open.
const std::string distinct = R"(
flat queue=a if=em0 pkts=1
flat queue=b if=em0 pkts=2
flat queue=c if=em0 pkts=3
flat queue=d if=em0 pkts=4
fail DIOCGETALTQ 3 EBUSY
)";

const std::string one = "flat queue=only if=lo0 pkts=7 bytes=70 qlength=1 time=2\n";
// The expected line for one: the missing drop counts print as 0, and the time is shown in ms.
const std::string one_line =
    " Queue only Interface lo0 [ pkts: 7  bytes: 70  dropped pkts: 0 bytes: 0 qlength: 1 Time "
    "2ms]\n";
// Without -c the requests carry clear=0; a single entry takes one list request and one get.
const std::string one_log =
    "DIOCGETALTQS ticket=0 index=0 flat=1 clear=0\n"
    "DIOCGETALTQ ticket=0 index=0 flat=1 clear=0\n";

// In the wrap case qlength 40000+30000=70000 is taken modulo 65536, which gives 4464, and time is
// max(5,9)=9; the em1 entry stays apart even though its queue name matches. With -vv the flat
// listing still makes only the one_log requests and prints one line, so the entry after pass is
// never requested. A failed request ends the run with status 255 and the message on standard
// error; when the list request itself fails, nothing is printed, not even the JSON opening.
const Case flat_cases[] = {
    {.name = "merged", .args = {"-f"}, .scenario = qqrq, .out = qqrq_merged},
    {.name = "all", .args = {"-a"}, .scenario = qqrq, .out = qqrq_all},
    {.name = "all_wins_over_flat", .args = {"-a", "-f"}, .scenario = qqrq, .out = qqrq_all},
    {.name = "clear_in_every_request",
     .args = {"-fc"},
     .scenario = qqrq,
     .out = qqrq_merged,
     .log = qqrq_log},
    {.name = "merged_json",
     .args = {"-fj"},
     .scenario = qqrq,
     .out = "{\"qstats\":[\n"
            R"J({"interface":"em0","name":"q","pkts":3,"bytes":300,"droppedpkts":1,)J"
            R"J("droppedbytes":50,"qlength":3,"time(ms)":5},)J"
            "\n"
            R"J({"interface":"em0","name":"r","pkts":4,"bytes":400,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":0,"time(ms)":7},)J"
            "\n"
            R"J({"interface":"em0","name":"q","pkts":8,"bytes":800,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":0,"time(ms)":1}]})J"
            "\n"},
    {.name = "all_json",
     .args = {"-a", "-j"},
     .scenario = one + one,
     .out = "{\"qstats\":[\n"
            R"J({"interface":"lo0","name":"only","pkts":7,"bytes":70,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":1,"time(ms)":2},)J"
            "\n"
            R"J({"interface":"lo0","name":"only","pkts":7,"bytes":70,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":1,"time(ms)":2}]})J"
            "\n"},
    {.name = "qlength_wraps_and_interfaces_stay_apart",
     .args = {"-f"},
     .scenario = wrap_and_interfaces,
     .out = " Queue q Interface em0 [ pkts: 2  bytes: 2  dropped pkts: 0 bytes: 0 qlength: 4464 "
            "Time 9ms]\n"
            " Queue q Interface em1 [ pkts: 1  bytes: 1  dropped pkts: 0 bytes: 0 qlength: 1 Time "
            "1ms]\n"},
    {.name = "single_entry", .args = {"-f"}, .scenario = one, .out = one_line, .log = one_log},
    {.name = "repeat_is_for_the_tree_only",
     .args = {"-fvv"},
     .scenario = one + "pass\n" + one,
     .out = one_line,
     .log = one_log},
    {.name = "json_given_up_with_repeat",
     .args = {"-f", "-j", "-vv"},
     .scenario = one,
     .out = "JSON mode not valid with vv mode\n" + one_line},
    {.name = "no_entries",
     .args = {"-f"},
     .scenario = "",
     .out = "",
     .log = "DIOCGETALTQS ticket=0 index=0 flat=1 clear=0\n"},
    {.name = "no_entries_json", .args = {"-fj"}, .scenario = "", .out = "{\"qstats\":[\n]}\n"},
    {.name = "odd_names",
     .args = {"-fj"},
     .scenario = "flat queue=we\"ird\\q if=e\"m0\n",
     .out = "{\"qstats\":[\n"
            R"J({"interface":"e\"m0","name":"we\"ird\\q","pkts":0,"bytes":0,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":0,"time(ms)":0}]})J"
            "\n"},
    // Names that fill their whole fields come without a terminator; they are cut to fit one.
    {.name = "names_filling_their_fields",
     .args = {"-f"},
     .scenario = "flat queue=" + std::string(64, 'q') + " if=abcdefghijklmnop pkts=1\n",
     .out = " Queue " + std::string(63, 'q') +
            " Interface abcdefghijklmno [ pkts: 1  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 "
            "Time 0ms]\n"},
    {.name = "list_request_fails",
     .args = {"-fj"},
     .scenario = one + "fail DIOCGETALTQS 1 ENODEV\n",
     .out = "",
     .err = "vestrel: DIOCGETALTQS: No such device\n",
     .status = 255},
    // The group being merged when the request fails is not printed.
    {.name = "third_entry_fails_merged",
     .args = {"-f"},
     .scenario = distinct,
     .out = " Queue a Interface em0 [ pkts: 1  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 Time "
            "0ms]\n",
     .err = "vestrel: DIOCGETALTQ: Device or resource busy\n",
     .status = 255},
    {.name = "third_entry_fails_all",
     .args = {"-a"},
     .scenario = distinct,
     .out = " Queue a Interface em0 [ pkts: 1  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 Time "
            "0ms]\n"
            " Queue b Interface em0 [ pkts: 2  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 Time "
            "0ms]\n",
     .err = "vestrel: DIOCGETALTQ: Device or resource busy\n",
     .status = 255},
};

// Each case runs through the shared VestrelRun fixture and is named by case_name.
INSTANTIATE_TEST_SUITE_P(Flat, VestrelRun, testing::ValuesIn(flat_cases), case_name);

}  // namespace
}  // namespace quillfen::vestrel::test
