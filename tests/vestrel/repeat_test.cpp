// The repeated listing of -vv: passes, moving averages, ticket changes, removed interfaces.

#include <string>

#include "run_vestrel.hpp"

namespace quillfen::vestrel::test {
namespace {

/// One HFSC queue whose counters move from pass to pass, then a pass without entries.
std::string counters_scenario() {
  struct Sample {
    const char* packets;
    const char* bytes;
  };
  // Differences: 50/5000, 100/10000, then 75/7500 five times, 155/15500, a reset to 1/100,
  // then 5/500.
  const Sample samples[] = {{"10", "1000"},   {"60", "6000"},   {"160", "16000"}, {"235", "23500"},
                            {"310", "31000"}, {"385", "38500"}, {"460", "46000"}, {"535", "53500"},
                            {"690", "69000"}, {"1", "100"},     {"6", "600"}};
  std::string scenario;
  for (const Sample& s : samples) {
    scenario += "altq if=em0 queue=root sched=hfsc qid=1 bw=100000000 ls=100000000\n";
    scenario += std::string("stats pkts=") + s.packets + " bytes=" + s.bytes + "\npass\n";
  }
  return scenario;
}

const std::string moving_average =
    // 1: the first sample only sets the previous counters.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:         10  bytes:       1000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "\n"
    // 2: the average is the first difference.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:         60  bytes:       6000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    10.0 packets/s, 8Kb/s ]\n"
    "\n"
    // 3: the mean of two differences.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        160  bytes:      16000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        235  bytes:      23500  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        310  bytes:      31000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        385  bytes:      38500  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        460  bytes:      46000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        535  bytes:      53500  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    // 9: the window is full; the new difference weighs one eighth.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:        690  bytes:      69000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    17.0 packets/s, 13.60Kb/s ]\n"
    "\n"
    // 10: counters went backwards; the averages stay.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:          1  bytes:        100  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    17.0 packets/s, 13.60Kb/s ]\n"
    "\n"
    // 11: counted from the reset value.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:          6  bytes:        600  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n"
    "\n"
    // 12: no entries: the tree is printed once more and the repetition ends.
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:          6  bytes:        600  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:    15.0 packets/s, 12Kb/s ]\n";

// Pass 2: em1 has gone. wan was listed before, so its node keeps its old record and is still
// shown, with the zeroed counters; entries that are new and already removed are left out.
// Pass 3: a new ticket rebuilds the tree, so the averages start again.
const std::string ticket_and_removal = R"(
altq if=em0 queue=root sched=hfsc qid=1 bw=100000000 ls=100000000
stats pkts=10 bytes=1000
altq if=em1 queue=wan sched=hfsc qid=1 bw=50000000 ls=50000000
stats pkts=1 bytes=100
pass
altq if=em0 queue=root sched=hfsc qid=1 bw=100000000 ls=100000000
stats pkts=20 bytes=3000
altq if=em1 sched=hfsc ifbw=50000000 tbrsize=1500 removed
altq if=em1 queue=wan sched=hfsc qid=1 bw=50000000 ls=50000000 removed
altq if=em2 queue=old sched=hfsc qid=7 bw=1000 removed
altq if=em2 queue=kid parent=old sched=hfsc qid=8 bw=1000 removed
pass
ticket 2
altq if=em0 queue=root sched=hfsc qid=1 bw=100000000 ls=100000000
stats pkts=25 bytes=4000
pass
)";

const std::string ticket_and_removal_text =
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:         10  bytes:       1000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "queue wan on em1 bandwidth 50Mb \n"
    "  [ pkts:          1  bytes:        100  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:         20  bytes:       3000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:     2.0 packets/s, 3.20Kb/s ]\n"
    "queue wan on em1 bandwidth 50Mb \n"
    "  [ pkts:          0  bytes:          0  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "  [ measured:     0.0 packets/s, 0 b/s ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:         25  bytes:       4000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "\n"
    "queue root on em0 bandwidth 100Mb \n"
    "  [ pkts:         25  bytes:       4000  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n";

// The ticket travels back in every request of a pass; removed entries get no statistics
// request; HFSC asks for statistics version 1.
const std::string ticket_and_removal_log =
    "DIOCGETALTQS ticket=0 index=0 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=1 index=0 flat=0 clear=0\n"
    "DIOCGETQSTATS ticket=1 index=0 version=1\n"
    "DIOCGETALTQ ticket=1 index=1 flat=0 clear=0\n"
    "DIOCGETQSTATS ticket=1 index=1 version=1\n"
    "sleep 5\n"
    "DIOCGETALTQS ticket=0 index=0 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=1 index=0 flat=0 clear=0\n"
    "DIOCGETQSTATS ticket=1 index=0 version=1\n"
    "DIOCGETALTQ ticket=1 index=1 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=1 index=2 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=1 index=3 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=1 index=4 flat=0 clear=0\n"
    "sleep 5\n"
    "DIOCGETALTQS ticket=0 index=0 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=2 index=0 flat=0 clear=0\n"
    "DIOCGETQSTATS ticket=2 index=0 version=1\n"
    "sleep 5\n"
    "DIOCGETALTQS ticket=0 index=0 flat=0 clear=0\n";

const std::string priq_two_passes = R"(
altq if=em0 queue=q sched=priq qid=1
pass
altq if=em0 queue=q sched=priq qid=1
)";

const std::string priq_pass_log =
    "DIOCGETALTQS ticket=0 index=0 flat=0 clear=0\n"
    "DIOCGETALTQ ticket=1 index=0 flat=0 clear=0\n"
    "DIOCGETQSTATS ticket=1 index=0 version=0\n"
    "sleep 5\n";

const Case repeat_cases[] = {
    {.name = "moving_average",
     .args = {"-vv"},
     .scenario = counters_scenario(),
     .out = moving_average},
    {.name = "ticket_change_and_removed_interface",
     .args = {"-v", "-v"},
     .scenario = ticket_and_removal,
     .out = ticket_and_removal_text,
     .log = ticket_and_removal_log},
    {.name = "json_given_up",
     .args = {"-jvv"},
     .scenario = "altq if=em0 queue=q sched=priq qid=1\npass\n",
     .out = "JSON mode not valid with vv mode\n"
            "queue q on em0 \n"
            "\n"
            "queue q on em0 \n"},
    // The simulated kernel interrupts the program when it sleeps after the last pass.
    {.name = "runs_until_interrupted",
     .args = {"-vvv"},
     .scenario = priq_two_passes,
     .out = "queue q on em0 \n\nqueue q on em0 \n\n",
     .status = 128 + 2,
     .log = priq_pass_log + priq_pass_log},
    {.name = "single_pass_without_queues",
     .args = {"-vv"},
     .scenario = "pass\naltq if=em0 queue=q sched=priq qid=1\n",
     .out = "No queue in use\n",
     .log = "DIOCGETALTQS ticket=0 index=0 flat=0 clear=0\n"},
    {.name = "list_request_fails_in_later_pass",
     .args = {"-vv"},
     .scenario = priq_two_passes + "fail DIOCGETALTQS 2 EIO\n",
     .out = "queue q on em0 \n\n",
     .err = "vestrel: DIOCGETALTQS: Input/output error\n",
     .status = 255},
    {.name = "statistics_request_fails_in_later_pass",
     .args = {"-vv"},
     .scenario = priq_two_passes + "fail DIOCGETQSTATS 2 EIO\n",
     .out = "queue q on em0 \n\nIn pfctl_update_qstats error\n",
     .err = "vestrel: DIOCGETQSTATS: Input/output error\n",
     .status = 255},
};

INSTANTIATE_TEST_SUITE_P(Repeat, VestrelRun, testing::ValuesIn(repeat_cases), case_name);

}  // namespace
}  // namespace quillfen::vestrel::test
