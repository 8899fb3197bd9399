// The tree listing, once: text and JSON of every kind of entry, and failures of each request.

#include "run_vestrel.hpp"

namespace quillfen::vestrel::test {
namespace {

// One HFSC interface entry and four queues: root with web and ssh below it, and bulk below web.
// Only root and web carry stats lines, so with -v bulk and ssh show zeroed counters and a 0/0
// queue length. Web's byte count, 9876543210, does not fit in 32 bits. Its service curves mix the
// three-part m1/d/m2 form with plain rates. The interface entry itself produces no line in any
// listing.
const std::string hfsc_tree = R"(
altq if=em0 sched=hfsc ifbw=100000000 tbrsize=1500
altq if=em0 queue=root sched=hfsc qid=1 bw=100000000 ls=100000000
stats pkts=10 bytes=1000 droppkts=2 dropbytes=300 qlength=4 qlimit=50
altq if=em0 queue=web parent=root sched=hfsc qid=2 bw=60000000 prio=3 qlimit=100 flags=red,ecn rt=10000000/5/20000000 ls=30000000 ul=80000000
stats pkts=1234567 bytes=9876543210 qlength=12 qlimit=100
altq if=em0 queue=ssh parent=root sched=hfsc qid=3 bw=10000000 flags=default,cleardscp ls=5000000/10/10000000
altq if=em0 queue=bulk parent=web sched=hfsc qid=4 bw=1000000 flags=rio ls=1000000 ul=2000000/15/3000000
)";

// Children follow their parent depth first, each level indented one more space before the name,
// and a parent ends with its children's names in braces. Bandwidths are scaled to units, as
// 60000000 to 60Mb. A three-part curve prints as name(m1 d m2), a plain one as name then rate.
// Flags come first inside hfsc( ), in a fixed order: ssh lists default before cleardscp in the
// scenario but prints cleardscp first.
const std::string hfsc_tree_text =
    "queue root on em0 bandwidth 100Mb {web, ssh}\n"
    "queue  web on em0 bandwidth 60Mb priority 3 qlimit 100 hfsc( red ecn realtime(10Mb 5 20Mb) "
    "linkshare 30Mb upperlimit 80Mb ) {bulk}\n"
    "queue   bulk on em0 bandwidth 1Mb hfsc( rio upperlimit(2Mb 15 3Mb) ) \n"
    "queue  ssh on em0 bandwidth 10Mb hfsc( cleardscp default linkshare(5Mb 10 10Mb) ) \n";

// The same listing with two statistics lines per queue: packets, bytes and drops, then qlength as
// current over limit. Queues without a stats line print zeros. Root's limit of 50 comes from its
// stats line, since its altq line has no qlimit.
const std::string hfsc_tree_stats_text =
    "queue root on em0 bandwidth 100Mb {web, ssh}\n"
    "  [ pkts:         10  bytes:       1000  dropped pkts:      2 bytes:    300 ]\n"
    "  [ qlength:   4/ 50 ]\n"
    "queue  web on em0 bandwidth 60Mb priority 3 qlimit 100 hfsc( red ecn realtime(10Mb 5 20Mb) "
    "linkshare 30Mb upperlimit 80Mb ) {bulk}\n"
    "  [ pkts:    1234567  bytes: 9876543210  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:  12/100 ]\n"
    "queue   bulk on em0 bandwidth 1Mb hfsc( rio upperlimit(2Mb 15 3Mb) ) \n"
    "  [ pkts:          0  bytes:          0  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n"
    "queue  ssh on em0 bandwidth 10Mb hfsc( cleardscp default linkshare(5Mb 10 10Mb) ) \n"
    "  [ pkts:          0  bytes:          0  dropped pkts:      0 bytes:      0 ]\n"
    "  [ qlength:   0/  0 ]\n";

// JSON objects for the same four queues, one per line, joined by commas inside the qstats array.
// Bandwidths, priority and qlimit are strings, while the delay inside a three-part curve is a bare
// number. The children array separates names with a comma and a space.
const std::string hfsc_tree_json =
    R"({"qstats":[{"name":"root","interface":"em0","bandwidth":"100Mb","children":["web", "ssh"]},)"
    "\n"
    R"({"name":"web","interface":"em0","bandwidth":"60Mb","priority":"3","qlimit":"100",)"
    R"("hfsc":{"flags":["red","ecn"],"realtime":["10Mb",5,"20Mb"],"linkshare":"30Mb",)"
    R"("upperlimit":"80Mb"},"children":["bulk"]},)"
    "\n"
    R"({"name":"bulk","interface":"em0","bandwidth":"1Mb","hfsc":{"flags":["rio"],"upperlimit":["2Mb",15,"3Mb"]}},)"
    "\n"
    R"({"name":"ssh","interface":"em0","bandwidth":"10Mb",)"
    R"("hfsc":{"flags":["clearscp","default"],"linkshare":["5Mb",10,"10Mb"]}}]})"
    "\n";

// Statistics follow each queue's other members. Counters are JSON numbers, including 9876543210.
// qlength is a string holding only the current length, without the limit.
const std::string hfsc_tree_stats_json =
    R"({"qstats":[{"name":"root","interface":"em0","bandwidth":"100Mb","children":["web", "ssh"],)"
    R"("pkts":10,"bytes":1000,"droppedpkts":2,"droppedbytes":300,"qlength":"4"},)"
    "\n"
    R"({"name":"web","interface":"em0","bandwidth":"60Mb","priority":"3","qlimit":"100",)"
    R"("hfsc":{"flags":["red","ecn"],"realtime":["10Mb",5,"20Mb"],"linkshare":"30Mb",)"
    R"("upperlimit":"80Mb"},"children":["bulk"],)"
    R"("pkts":1234567,"bytes":9876543210,"droppedpkts":0,"droppedbytes":0,"qlength":"12"},)"
    "\n"
    R"({"name":"bulk","interface":"em0","bandwidth":"1Mb","hfsc":{"flags":["rio"],"upperlimit":["2Mb",15,"3Mb"]},)"
    R"("pkts":0,"bytes":0,"droppedpkts":0,"droppedbytes":0,"qlength":"0"},)"
    "\n"
    R"({"name":"ssh","interface":"em0","bandwidth":"10Mb",)"
    R"("hfsc":{"flags":["clearscp","default"],"linkshare":["5Mb",10,"10Mb"]},)"
    R"("pkts":0,"bytes":0,"droppedpkts":0,"droppedbytes":0,"qlength":"0"}]})"
    "\n";

// PRIQ, CBQ, FAIRQ and CoDel: no statistics lines even with -v; a CoDel interface-level entry
// is listed like a queue.
const std::string other_schedulers = R"(
altq if=em1 sched=priq ifbw=1000000000 tbrsize=3000
altq if=em1 queue=high sched=priq qid=10 prio=7
stats pkts=5 bytes=500
altq if=em1 queue=low sched=priq qid=11 qlimit=500
altq if=em2 queue=cq sched=cbq qid=20 bw=1500000000
stats pkts=5 bytes=500
altq if=em2 queue=fq sched=fairq qid=21 bw=1234 prio=2
altq if=em3 sched=codel ifbw=1005 tbrsize=0 qlimit=60
stats pkts=5 bytes=500
altq if=em3 queue=cd sched=codel qid=30 bw=512
)";

// Every entry is marked removed. With -v the text listing still shows all five, each prefixed
// INACTIVE. Interface-level entries print their scheduler or hfsc flags, bandwidth, qlimit and
// tbrsize. The JSON listing reduces those interface-level entries to interface and inactive alone.
const std::string inactive = R"(
altq if=em4 sched=hfsc ifbw=200000000 tbrsize=1500 removed
altq if=em4 queue=gone sched=hfsc qid=5 bw=200000000 ls=200000000 removed
altq if=em4 queue=sub parent=gone sched=hfsc qid=6 bw=1000000 ls=2000000 removed
altq if=em5 sched=hfsc ifbw=1000 tbrsize=10 qlimit=20 flags=rio removed
altq if=em6 sched=cbq ifbw=3000000 tbrsize=0 removed
)";

// Rates at the edges of the unit scale. 1500000000000 prints as 1500Gb rather than moving to a
// larger unit, and 512 stays in bits as "512 b". The largest 64-bit value, 18446744073709551615,
// prints as 18446744073.71G for the upper limit, with G rather than Gb.
const std::string rates = R"(
altq if=em0 queue=fast sched=hfsc qid=1 bw=1500000000000 rt=512 ls=10000000000 ul=18446744073709551615
)";

// Queues are told apart by queue and interface name together.
const std::string same_names = R"(
altq if=em0 queue=root sched=hfsc qid=1 bw=1000000 ls=1000000
altq if=em1 queue=root sched=hfsc qid=1 bw=2000000 ls=2000000
altq if=em1 queue=a parent=root sched=hfsc qid=2 bw=1000000 ls=1000000
altq if=em0 queue=a parent=root sched=hfsc qid=2 bw=500000 ls=500000
)";

const std::string odd_names = R"(
altq if=e"m0 queue=top sched=priq qid=1
altq if=e"m0 queue=we"ird\q parent=top sched=priq qid=2
altq if=e"m0 queue=tab%09bed parent=top sched=priq qid=3
)";

// Names that fill their whole fields come without a terminator; they are cut to fit one.
const std::string full_name(64, 'q');
// The interface name has 16 letters and the queue name 64, each filling its field. The expected
// output cuts them to 15 and 63 characters. The child still appears under its parent, named in the
// scenario by all 64 characters.
const std::string full_names = "altq if=abcdefghijklmnop queue=" + full_name +
                               " sched=priq qid=1\n"
                               "altq if=abcdefghijklmnop queue=kid parent=" +
                               full_name + " sched=priq qid=2\n";

// The leaf names mid as its parent before mid is listed. vestrel then fails with status 1 and
// prints nothing on stdout, so a parent must come before its children in entry order.
const std::string parent_after_child = R"(
altq if=em0 queue=root sched=hfsc qid=1 bw=1000
altq if=em0 queue=leaf parent=mid sched=hfsc qid=3 bw=1000
altq if=em0 queue=mid parent=root sched=hfsc qid=2 bw=1000
)";

// Cases that differ only in options share one scenario, so the text, JSON and -v variants are
// checked against the same kernel state. A fail line appended to hfsc_tree makes the named request
// fail with the given errno. Open and list failures leave stdout empty. A statistics failure
// prints a message on stdout, and like the others it exits with status 255.
const Case tree_cases[] = {
    {.name = "hfsc_tree_text", .args = {}, .scenario = hfsc_tree, .out = hfsc_tree_text},
    {.name = "hfsc_tree_json", .args = {"-j"}, .scenario = hfsc_tree, .out = hfsc_tree_json},
    {.name = "hfsc_tree_stats_text",
     .args = {"-v"},
     .scenario = hfsc_tree,
     .out = hfsc_tree_stats_text},
    {.name = "hfsc_tree_stats_json",
     .args = {"-jv"},
     .scenario = hfsc_tree,
     .out = hfsc_tree_stats_json},
    {.name = "clear_flag_leaves_tree_unchanged",
     .args = {"-c"},
     .scenario = hfsc_tree,
     .out = hfsc_tree_text},
    {.name = "first_operand_ends_options",
     .args = {"-j", "extra", "-x"},
     .scenario = hfsc_tree,
     .out = hfsc_tree_json},
    {.name = "other_schedulers_text",
     .args = {"-v"},
     .scenario = other_schedulers,
     .out = "queue high on em1 priority 7 \n"
            "queue low on em1 qlimit 500 \n"
            "queue cq on em2 bandwidth 1.50Gb \n"
            "queue fq on em2 bandwidth 1.23Kb priority 2 \n"
            "bandwidth 1Kb qlimit 60 tbrsize 0 \n"
            "queue cd on em3 \n"},
    {.name = "other_schedulers_json",
     .args = {"-v", "-j"},
     .scenario = other_schedulers,
     .out = R"({"qstats":[{"name":"high","interface":"em1","priority":"7"},)"
            "\n"
            R"({"name":"low","interface":"em1","qlimit":"500"},)"
            "\n"
            R"({"name":"cq","interface":"em2","bandwidth":"1.50Gb"},)"
            "\n"
            R"({"name":"fq","interface":"em2","bandwidth":"1.23Kb","priority":"2"},)"
            "\n"
            R"({"interface":"em3"},)"
            "\n"
            R"({"name":"cd","interface":"em3"}]})"
            "\n"},
    {.name = "inactive_text",
     .args = {"-v"},
     .scenario = inactive,
     .out = "INACTIVE hfsc bandwidth 200Mb tbrsize 1500 \n"
            "INACTIVE queue gone on em4 bandwidth 200Mb {sub}\n"
            "INACTIVE queue  sub on em4 bandwidth 1Mb hfsc( linkshare 2Mb ) \n"
            "INACTIVE hfsc( rio ) bandwidth 1Kb qlimit 20 tbrsize 10 \n"
            "INACTIVE bandwidth 3Mb tbrsize 0 \n"},
    {.name = "inactive_json",
     .args = {"-jv"},
     .scenario = inactive,
     .out = R"({"qstats":[{"interface":"em4","inactive":true},)"
            "\n"
            R"({"name":"gone","interface":"em4","inactive":true,"bandwidth":"200Mb",)"
            R"("children":["sub"]},)"
            "\n"
            R"({"name":"sub","interface":"em4","inactive":true,"bandwidth":"1Mb",)"
            R"("hfsc":{"flags":[],"linkshare":"2Mb"}},)"
            "\n"
            R"({"interface":"em5","inactive":true},)"
            "\n"
            R"({"interface":"em6","inactive":true}]})"
            "\n"},
    {.name = "curve_rates_text",
     .args = {},
     .scenario = rates,
     .out = "queue fast on em0 bandwidth 1500Gb hfsc( realtime 512 b linkshare 10Gb upperlimit "
            "18446744073.71G ) \n"},
    {.name = "curve_rates_json",
     .args = {"-j"},
     .scenario = rates,
     .out = R"({"qstats":[{"name":"fast","interface":"em0","bandwidth":"1500Gb",)"
            R"("hfsc":{"flags":[],"realtime":"512 b","linkshare":"10Gb",)"
            R"("upperlimit":"18446744073.71G"}}]})"
            "\n"},
    {.name = "same_names_on_two_interfaces",
     .args = {},
     .scenario = same_names,
     .out = "queue root on em0 bandwidth 1Mb {a}\n"
            "queue  a on em0 bandwidth 500Kb \n"
            "queue root on em1 bandwidth 2Mb {a}\n"
            "queue  a on em1 bandwidth 1Mb \n"},
    {.name = "odd_names_text",
     .args = {},
     .scenario = odd_names,
     .out = "queue top on e\"m0 {we\"ird\\q, tab\tbed}\n"
            "queue  we\"ird\\q on e\"m0 \n"
            "queue  tab\tbed on e\"m0 \n"},
    {.name = "odd_names_json_escaped",
     .args = {"-j"},
     .scenario = odd_names,
     .out =
         R"({"qstats":[{"name":"top","interface":"e\"m0","children":["we\"ird\\q", "tab\u0009bed"]},)"
         "\n"
         R"({"name":"we\"ird\\q","interface":"e\"m0"},)"
         "\n"
         R"({"name":"tab\u0009bed","interface":"e\"m0"}]})"
         "\n"},
    {.name = "names_filling_their_fields",
     .args = {},
     .scenario = full_names,
     .out = "queue " + full_name.substr(0, 63) + " on abcdefghijklmno {kid}\n" +
            "queue  kid on abcdefghijklmno \n"},
    {.name = "no_entries_text", .args = {}, .scenario = "", .out = "No queue in use\n"},
    {.name = "no_entries_json", .args = {"-j"}, .scenario = "", .out = "{\"qstats\":[]}\n"},
    {.name = "only_present_interfaces_text",
     .args = {},
     .scenario = "altq if=em0 sched=hfsc ifbw=1000 tbrsize=1\n",
     .out = ""},
    {.name = "only_present_interfaces_json",
     .args = {"-j"},
     .scenario = "altq if=em0 sched=hfsc ifbw=1000 tbrsize=1\n",
     .out = "{\"qstats\":[]}\n"},
    {.name = "parent_after_child",
     .args = {},
     .scenario = parent_after_child,
     .out = "",
     .err = "vestrel: parent mid not found\n",
     .status = 1},
    {.name = "open_fails",
     .args = {"-j"},
     .scenario = hfsc_tree + "fail open 1 EACCES\n",
     .out = "",
     .err = "/dev/pf: Permission denied\n",
     .status = 255},
    {.name = "list_request_fails",
     .args = {},
     .scenario = hfsc_tree + "fail DIOCGETALTQS 1 ENXIO\n",
     .out = "",
     .err = "vestrel: DIOCGETALTQS: No such device or address\n",
     .status = 255},
    {.name = "entry_request_fails",
     .args = {"-j"},
     .scenario = hfsc_tree + "fail DIOCGETALTQ 3 EBUSY\n",
     .out = "",
     .err = "vestrel: DIOCGETALTQ: Device or resource busy\n",
     .status = 255},
    {.name = "statistics_request_fails",
     .args = {"-j"},
     .scenario = hfsc_tree + "fail DIOCGETQSTATS 2 EINVAL\n",
     .out = "In pfctl_update_qstats error\n",
     .err = "vestrel: DIOCGETQSTATS: Invalid argument\n",
     .status = 255},
};

// Registers each entry of tree_cases as a GivesExpectedOutputAndStatus test under the Tree prefix,
// named by case_name.
INSTANTIATE_TEST_SUITE_P(Tree, VestrelRun, testing::ValuesIn(tree_cases), case_name);

}  // namespace
}  // namespace quillfen::vestrel::test
