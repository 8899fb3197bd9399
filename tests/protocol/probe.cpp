/*
 * Turns protocol_probe's hex lines into bytes and a decode result into a single output line.
 * parse_hex reads digit pairs through hex_value. result_line decodes with protocol_from_cbor on
 * the given codec path, or on the fastest path when none is given. It then passes the result
 * through one_line, so that each input yields exactly one line of output.
 */
#include "probe.hpp"

#include "protocol/cbor.hpp"

namespace quillfen::protocol::test {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escaping the backslash as well keeps the escapes unambiguous: a line feed becomes \n, while a
// backslash followed by n becomes \\n.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view line) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(line.size() / 2);
  // high holds the first digit of a pair, or -1 between pairs. A blank inside a pair is refused,
  // so "A1 04" gives {0xA1, 0x04} while "A 104" is rejected.
  int high = -1;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      // For example, 'A' then '1' gives 10 * 16 + 1 = 161.
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // An odd number of digits leaves half a pair, so the line is refused. An empty line gives an
  // empty payload.
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::string result_line(const std::vector<std::uint8_t>& payload) {
  return result_line(payload, fastest_codec_path());
}

std::string result_line(const std::vector<std::uint8_t>& payload, CodecPath path) {
  const auto decoded = protocol_from_cbor(payload, path);
  if (!decoded) return "ERR " + one_line(decoded.error().text);
  return "OK " + one_line(log_form(*decoded));
}

}  // namespace quillfen::protocol::test
