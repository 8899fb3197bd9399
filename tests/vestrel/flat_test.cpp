// The flat listing of -f and -a: merging, clearing, JSON, and failed requests.

#include <string>

#include "run_vestrel.hpp"

namespace vestrel_test {
namespace {

const std::string kQQRQ = R"(
flat queue=q if=em0 pkts=1 bytes=100 droppkts=0 dropbytes=0 qlength=1 time=5
flat queue=q if=em0 pkts=2 bytes=200 droppkts=1 dropbytes=50 qlength=2 time=3
flat queue=r if=em0 pkts=4 bytes=400 qlength=0 time=7
flat queue=q if=em0 pkts=8 bytes=800 time=1
)";

const std::string kQQRQMerged =
    " Queue q Interface em0 [ pkts: 3  bytes: 300  dropped pkts: 1 bytes: 50 qlength: 3 Time 5ms]\n"
    " Queue r Interface em0 [ pkts: 4  bytes: 400  dropped pkts: 0 bytes: 0 qlength: 0 Time 7ms]\n"
    " Queue q Interface em0 [ pkts: 8  bytes: 800  dropped pkts: 0 bytes: 0 qlength: 0 Time 1ms]\n";

const std::string kQQRQAll =
    " Queue q Interface em0 [ pkts: 1  bytes: 100  dropped pkts: 0 bytes: 0 qlength: 1 Time 5ms]\n"
    " Queue q Interface em0 [ pkts: 2  bytes: 200  dropped pkts: 1 bytes: 50 qlength: 2 Time 3ms]\n"
    " Queue r Interface em0 [ pkts: 4  bytes: 400  dropped pkts: 0 bytes: 0 qlength: 0 Time 7ms]\n"
    " Queue q Interface em0 [ pkts: 8  bytes: 800  dropped pkts: 0 bytes: 0 qlength: 0 Time 1ms]\n";

const std::string kQQRQLog =
    "DIOCGETALTQS ticket=0 index=0 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=0 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=1 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=2 flat=1 clear=1\n"
    "DIOCGETALTQ ticket=0 index=3 flat=1 clear=1\n";

// Queue lengths add up in 16 bits; the merged time is the larger one.
const std::string kWrapAndInterfaces = R"(
flat queue=q if=em0 pkts=1 bytes=1 qlength=40000 time=5
flat queue=q if=em0 pkts=1 bytes=1 qlength=30000 time=9
flat queue=q if=em1 pkts=1 bytes=1 qlength=1 time=1
)";

const std::string kDistinct = R"(
flat queue=a if=em0 pkts=1
flat queue=b if=em0 pkts=2
flat queue=c if=em0 pkts=3
flat queue=d if=em0 pkts=4
fail DIOCGETALTQ 3 EBUSY
)";

const std::string kOne = "flat queue=only if=lo0 pkts=7 bytes=70 qlength=1 time=2\n";
const std::string kOneLine =
    " Queue only Interface lo0 [ pkts: 7  bytes: 70  dropped pkts: 0 bytes: 0 qlength: 1 Time "
    "2ms]\n";
const std::string kOneLog =
    "DIOCGETALTQS ticket=0 index=0 flat=1 clear=0\n"
    "DIOCGETALTQ ticket=0 index=0 flat=1 clear=0\n";

const Case flat_cases[] = {
    {.name = "merged", .args = {"-f"}, .scenario = kQQRQ, .out = kQQRQMerged},
    {.name = "all", .args = {"-a"}, .scenario = kQQRQ, .out = kQQRQAll},
    {.name = "all_wins_over_flat", .args = {"-a", "-f"}, .scenario = kQQRQ, .out = kQQRQAll},
    {.name = "clear_in_every_request",
     .args = {"-fc"},
     .scenario = kQQRQ,
     .out = kQQRQMerged,
     .log = kQQRQLog},
    {.name = "merged_json",
     .args = {"-fj"},
     .scenario = kQQRQ,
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
     .scenario = kOne + kOne,
     .out = "{\"qstats\":[\n"
            R"J({"interface":"lo0","name":"only","pkts":7,"bytes":70,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":1,"time(ms)":2},)J"
            "\n"
            R"J({"interface":"lo0","name":"only","pkts":7,"bytes":70,"droppedpkts":0,)J"
            R"J("droppedbytes":0,"qlength":1,"time(ms)":2}]})J"
            "\n"},
    {.name = "qlength_wraps_and_interfaces_stay_apart",
     .args = {"-f"},
     .scenario = kWrapAndInterfaces,
     .out = " Queue q Interface em0 [ pkts: 2  bytes: 2  dropped pkts: 0 bytes: 0 qlength: 4464 "
            "Time 9ms]\n"
            " Queue q Interface em1 [ pkts: 1  bytes: 1  dropped pkts: 0 bytes: 0 qlength: 1 Time "
            "1ms]\n"},
    {.name = "single_entry", .args = {"-f"}, .scenario = kOne, .out = kOneLine, .log = kOneLog},
    {.name = "repeat_is_for_the_tree_only",
     .args = {"-fvv"},
     .scenario = kOne + "pass\n" + kOne,
     .out = kOneLine,
     .log = kOneLog},
    {.name = "json_given_up_with_repeat",
     .args = {"-f", "-j", "-vv"},
     .scenario = kOne,
     .out = "JSON mode not valid with vv mode\n" + kOneLine},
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
     .scenario = kOne + "fail DIOCGETALTQS 1 ENODEV\n",
     .out = "",
     .err = "vestrel: DIOCGETALTQS: No such device\n",
     .status = 255},
    // The group being merged when the request fails is not printed.
    {.name = "third_entry_fails_merged",
     .args = {"-f"},
     .scenario = kDistinct,
     .out = " Queue a Interface em0 [ pkts: 1  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 Time "
            "0ms]\n",
     .err = "vestrel: DIOCGETALTQ: Device or resource busy\n",
     .status = 255},
    {.name = "third_entry_fails_all",
     .args = {"-a"},
     .scenario = kDistinct,
     .out = " Queue a Interface em0 [ pkts: 1  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 Time "
            "0ms]\n"
            " Queue b Interface em0 [ pkts: 2  bytes: 0  dropped pkts: 0 bytes: 0 qlength: 0 Time "
            "0ms]\n",
     .err = "vestrel: DIOCGETALTQ: Device or resource busy\n",
     .status = 255},
};

INSTANTIATE_TEST_SUITE_P(Flat, VestrelRun, testing::ValuesIn(flat_cases), case_name);

}  // namespace
}  // namespace vestrel_test
