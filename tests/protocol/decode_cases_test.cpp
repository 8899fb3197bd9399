// Runs the decoding table of cases/decode.txt in-process, and through the protocol_probe
// program as a whole, so that the probe's line format is checked against the same table.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "case_file.hpp"
#include "probe.hpp"

namespace quillfen::protocol::test {

// gtest finds this overload by argument lookup and uses it to print a parameter, so a failing case
// is shown by its name and table line instead of as a dump of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name << " (line " << c.line << ")"; }

namespace {

const std::string cases_path = QUILLFEN_PROTOCOL_CASES_DIR "/decode.txt";

// A malformed table is reported through ADD_FAILURE and yields no cases. The parameterized suite
// then has nothing to run, while the probe test below still fails on its non-empty assertion.
std::vector<DecodeCase> all_cases() {
  try {
    return read_decode_cases(cases_path);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, ProbeLine) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(result_line(c.payload), c.expected) << cases_path << ":" << c.line;
}

// Every byte-vector path this processor runs gives the table's line, the scalar one included.
TEST_P(DecodeTable, EveryCodecPath) {
  const DecodeCase& c = GetParam();
  for (CodecPath path : supported_codec_paths()) {
    EXPECT_EQ(result_line(c.payload, path), c.expected)
        << cases_path << ":" << c.line << " on the " << codec_path_name(path) << " path";
  }
}

// Each case's name becomes its test name, so gtest needs the table's names to be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ProtocolProbe, AnswersEveryLineOfTheTable) {
  const auto cases = all_cases();
  ASSERT_FALSE(cases.empty());
  char input_path[] = "/tmp/protocol_probe-input-XXXXXX";
  // mkstemp replaces the XXXXXX in place and opens the file. The descriptor is closed at once
  // because the file is written again by name.
  const int fd = ::mkstemp(input_path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes the stream, which flushes every hex line before the probe reads the
    // file.
    std::ofstream input(input_path);
    for (const auto& c : cases) input << to_hex(c.payload) << '\n';
  }
  const std::string command = std::string(QUILLFEN_PROTOCOL_PROBE_PATH) + " < " + input_path;
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string output;
  char buf[4096];
  // Reads until end of file, that is, until the probe closes its output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) output.append(buf, n);
  const int status = ::pclose(out);
  ::unlink(input_path);
  EXPECT_EQ(status, 0);

  // Expects exactly one line per case, in the table's order. Each match moves start past its line
  // feed.
  std::size_t start = 0;
  for (const auto& c : cases) {
    const auto end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "no line for " << c.name;
    EXPECT_EQ(output.substr(start, end - start), c.expected) << c.name;
    start = end + 1;
  }
  // Once every case has been matched, start must sit at the end of the output, so any extra line
  // fails.
  EXPECT_EQ(start, output.size()) << "more lines than cases";
}

TEST(ProtocolProbe, RefusesALineThatIsNotHex) {
  // The second input line holds "zz", so the probe answers the first line, flushes, and exits with
  // status 2. Its stderr is thrown away.
  const std::string command =
      "printf 'A10400\\nA1 zz\\n' | " + std::string(QUILLFEN_PROTOCOL_PROBE_PATH) + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[256];
  const std::size_t n = std::fread(buf, 1, sizeof buf, out);
  const int status = ::pclose(out);
  EXPECT_EQ(std::string(buf, n), "OK Exit(0)\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
}  // namespace quillfen::protocol::test
