#include "files.hpp"

#include <fstream>
#include <sstream>

namespace quillfen::common::test {

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string read_text_file(const std::string& path) {
  // Through the stream's buffer, so that a read error (a /proc entry that is a folder, a
  // process gone meanwhile) ends the text instead of throwing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  const std::string text = read_text_file(path);
  return {text.begin(), text.end()};
}

}  // namespace quillfen::common::test
