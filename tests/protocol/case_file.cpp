/*
 * Reads decode test cases from a text file in which each case is a "case" line giving its name, an
 * "in" line of byte tokens and an "out" line of expected text, always in that order. Empty lines
 * and lines starting with '#' are skipped. A token is either a quoted string copied byte for byte
 * or a single hex byte with an optional "*count" repeat. A malformed line throws runtime_error
 * with the path and line number. to_hex renders bytes as uppercase hex pairs.
 */
#include "case_file.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "probe.hpp"

namespace quillfen::protocol::test {
namespace {

[[noreturn]] void malformed(const std::string& path, int line, const std::string& why) {
  throw std::runtime_error(path + ":" + std::to_string(line) + ": " + why);
}

std::vector<std::uint8_t> expand_tokens(const std::string& text, const std::string& path,
                                        int line) {
  std::vector<std::uint8_t> bytes;
  std::istringstream tokens(text);
  std::string token;
  while (tokens >> token) {
    // Tokens are split on whitespace, so a quoted string cannot hold a space.
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
      bytes.insert(bytes.end(), token.begin() + 1, token.end() - 1);
      continue;
    }
    std::size_t times = 1;
    if (const auto star = token.find('*'); star != std::string::npos) {
      // For example, "00*4" becomes four zero bytes.
      times = std::stoul(token.substr(star + 1));
      token.resize(star);
    }
    const auto byte = parse_hex(token);
    // parse_hex must yield exactly one byte, so a token of several bytes such as "0102" is
    // refused.
    if (!byte || byte->size() != 1) malformed(path, line, "bad token '" + token + "'");
    bytes.insert(bytes.end(), times, (*byte)[0]);
  }
  return bytes;
}

}  // namespace

std::vector<DecodeCase> read_decode_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<DecodeCase> cases;
  // The three states enforce the case, in, out order. Any keyword that comes out of turn is
  // reported as an unexpected line.
  enum class Expect { case_line, in_line, out_line } expect = Expect::case_line;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    const auto space = text.find(' ');
    const std::string keyword = text.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
    if (keyword == "case" && expect == Expect::case_line) {
      cases.push_back({rest, line, {}, {}});
      expect = Expect::in_line;
    } else if (keyword == "in" && expect == Expect::in_line) {
      cases.back().payload = expand_tokens(rest, path, line);
      expect = Expect::out_line;
    } else if (keyword == "out" && expect == Expect::out_line) {
      // Leading spaces are dropped, and an out line that holds only spaces gives empty expected
      // text.
      cases.back().expected = rest.substr(rest.find_first_not_of(' ') == std::string::npos
                                              ? rest.size()
                                              : rest.find_first_not_of(' '));
      expect = Expect::case_line;
    } else {
      malformed(path, line, "unexpected line '" + text + "'");
    }
  }
  // The file ended in the middle of a case, so there is no single line to point at and 0 is given.
  if (expect != Expect::case_line) malformed(path, 0, "the last case is incomplete");
  return cases;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so a byte of 0x3C gives "3C".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace quillfen::protocol::test
