#pragma once
/// Reads the table files under tests/protocol/cases (format described at the top of each).

#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::protocol::test {

struct DecodeCase {
  std::string name;
  int line = 0;  // of the "case" line, for failure messages
  std::vector<std::uint8_t> payload;
  std::string expected;
};

/// Every case of the file; a malformed file fails the calling test through an exception
/// with the line number, since a broken table must never pass silently.
std::vector<DecodeCase> read_decode_cases(const std::string& path);

/// The payload as one line of hex pairs, as protocol_probe takes it.
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace quillfen::protocol::test
