#pragma once
// Whole files read and written at once, for what tests give programs and read back from them.

#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::common::test {

/// Creates or truncates `path` to hold `bytes`.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
/// The whole file; empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);
/// The same as text; what could be read when reading fails part way.
std::string read_text_file(const std::string& path);
/// Everything `fd` gives until its end (or a read error), read with blocking reads.
std::string read_to_end(int fd);

}  // namespace quillfen::common::test
