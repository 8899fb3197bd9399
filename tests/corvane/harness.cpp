/*
 * Runs the corvane binary once per test case inside a temporary directory, then checks its exit
 * status, signal, standard output, standard error and the state file it leaves behind. check_case
 * builds a Sandbox and writes the starting state into it. run_corvane then launches the binary and
 * gathers an Outcome, and the helpers in the unnamed namespace compare that Outcome with the Case.
 * The Sandbox deletes its directory when it is destroyed, so every case starts from a fresh state
 * file. Clock fields in the expected output are matched against each second between the run's
 * start and end.
 */
#include "harness.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "process.hpp"

namespace quillfen::corvane::test {

/// Far beyond any run of corvane: only a hang reaches it.
constexpr std::chrono::seconds run_limit{60};

const char* const usage_text =
    "usage: corvane <ifname> <command> [<args> ...]\n"
    "\n"
    "available commands:\n"
    "\tcreate                  create BNG interface <ifname>\n"
    "\tdestroy                 destroy <ifname>\n"
    "\tparent                  show the interface <ifname> is bound to\n"
    "\tparent <parent>         bind <ifname> to <parent>\n"
    "\tset <etheraddr> <VID>   bind address <etheraddr> to vlan #<VID>\n"
    "\tdel <etheraddr>         remove address <etheraddr> from the BNG cache\n"
    "\tshow                    list active BNG cache entries (text)\n"
    "\tjson                    list active BNG cache entries (json)\n";

Sandbox::Sandbox() {
  // mkdtemp rewrites the trailing six X characters in place, so the pattern has to be a writable
  // buffer that ends in them.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(dir_, ec);
}

void Sandbox::write(const std::string& name, const std::string& text) const {
  // trunc makes a second write replace the file instead of adding to it.
  std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> Sandbox::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  // A missing file gives nullopt, which lets the final state check tell a deleted state file apart
  // from an empty one.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome run_corvane(const Sandbox& box, const std::vector<std::string>& args,
                    const RunOptions& options) {
  common::test::Command command({QUILLFEN_CORVANE_PATH});
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // The state path is passed to the simulated kernel through its environment variable, so it reads
  // and writes the sandbox's file.
  command.env = {"SIMKERNEL_BNG_STATE=" + box.state_path()};
  if (options.preload) command.env.push_back(std::string("LD_PRELOAD=") + QUILLFEN_SIMKERNEL_PATH);
  // The default RLIM_INFINITY adds no limit, so a limit is set only when a caller asks for one.
  if (options.address_space != RLIM_INFINITY) {
    command.limits.push_back({RLIMIT_AS, options.address_space});
  }

  Outcome run;
  // The times taken before and after the run bound every second corvane could have read from the
  // clock.
  run.started = std::time(nullptr);
  const common::test::Finished done = common::test::run(command, run_limit);
  run.ended = std::time(nullptr);
  if (done.timed_out) ADD_FAILURE() << "corvane did not end within the limit";
  // status keeps -1 unless the process exited on its own, while signal is copied in every case.
  if (done.exited()) run.status = done.status();
  run.signal = done.signal();
  run.out = done.out;
  run.err = done.err;
  return run;
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

TEST_P(CorvaneCase, Runs) { check_case(GetParam()); }

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A missing final newline adds a marker line, so "a" gives {"a", "<no line feed>"} and "a\n"
  // gives {"a"}, and the two do not compare equal.
  if (!text.empty() && text.back() != '\n') lines.push_back("<no line feed>");
  return lines;
}

/// The line with every "{W...}" replaced by the time `w` plus its offset.
std::string expand_clock(std::string line, std::time_t w) {
  for (std::size_t at; (at = line.find("{W")) != std::string::npos;) {
    const std::size_t end = line.find('}', at);
    // "{W}" has '}' right after "{W" and so gives offset 0. "{W+5}" parses "+5" as 5, and with
    // w=1000 the text "t={W-3}" becomes "t=997".
    const long offset = end == at + 2 ? 0 : std::stol(line.substr(at + 2, end - at - 2));
    // The whole field, braces included, is replaced, and the replacement holds no "{W", so the
    // loop ends.
    line.replace(at, end - at + 1, std::to_string(w + offset));
  }
  return line;
}

/// Compares output line by line; a line with clock fields matches when some second within
/// the run gives it, since corvane reads the clock once per entry.
void expect_output(const std::string& expected, const Outcome& run) {
  const std::vector<std::string> want = split_lines(expected);
  const std::vector<std::string> got = split_lines(run.out);
  bool same = want.size() == got.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) {
    bool line_matches = false;
    // Each line is tried separately against every second from started to ended inclusive, so two
    // lines may match different seconds. With started=100 and ended=101, "{W+1}" matches "101" or
    // "102".
    for (std::time_t w = run.started; w <= run.ended && !line_matches; ++w)
      line_matches = expand_clock(want[i], w) == got[i];
    same = line_matches;
  }
  EXPECT_TRUE(same) << "stdout:\n" << run.out << "expected:\n" << expected;
}

/// Every cache listing in the output (from its head to its closing "]}") parses as JSON
/// with a "cache" array.
void expect_json_listings(const Case& c, const Outcome& run) {
  const std::string head = "{\"cache\":";
  const std::string tail = "]}\n";
  std::size_t listings = 0;
  // Searching again from at + 1 finds each later head, including one that sits inside an earlier
  // listing.
  for (std::size_t at = run.out.find(head); at != std::string::npos;
       at = run.out.find(head, at + 1)) {
    ++listings;
    // When no tail follows, the listing runs to the end of the output, so a cut-off listing fails
    // to parse and is reported.
    const std::size_t end = run.out.find(tail, at);
    const std::string listing =
        run.out.substr(at, end == std::string::npos ? std::string::npos : end + tail.size() - at);
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
    const auto parsed = nlohmann::json::parse(listing, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON:\n" << listing;
    if (!parsed.is_discarded()) {
      EXPECT_TRUE(parsed.contains("cache") && parsed["cache"].is_array()) << listing;
    }
  }
  // A listing is required only when "json" is among the arguments and corvane exited with 0.
  const bool json_succeeded =
      std::find(c.args.begin(), c.args.end(), "json") != c.args.end() && run.status == 0;
  if (json_succeeded) {
    EXPECT_GT(listings, 0u) << "no JSON listing in:\n" << run.out;
  }
}

}  // namespace

void check_case(const Case& c) {
  Sandbox box;
  box.write("bng.state", c.state);
  const Outcome run = run_corvane(box, c.args);
  // A nonzero signal means corvane was killed, and then its status stays -1.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, c.status);
  expect_output(c.out, run);
  EXPECT_EQ(run.err, c.err);
  expect_json_listings(c, run);
  // With state_after left unset, the file must read back exactly as it was written. A deleted file
  // reads as nullopt and fails the check.
  EXPECT_EQ(box.read("bng.state"), c.state_after.value_or(c.state));
}

}  // namespace quillfen::corvane::test
