/*
 * Runs readelf -d through a pipe and keeps, from each line tagged (NEEDED), the text between
 * "Shared library: [" and the next "]".
 */
#include "needed_libraries.hpp"

#include <cstdio>
#include <memory>

namespace quillfen::common::test {

std::optional<std::vector<std::string>> needed_libraries(const std::string& path) {
  const std::string command = "readelf -d '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::vector<std::string> needed;
  const std::string tag = "Shared library: [";
  char line[512];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    const std::string text = line;
    const std::size_t at = text.find(tag);
    if (text.find("(NEEDED)") == std::string::npos || at == std::string::npos) continue;
    const std::size_t start = at + tag.size();
    needed.push_back(text.substr(start, text.find(']', start) - start));
  }
  // Releasing the pointer first means pclose runs only once; a nonzero status discards every name
  // read.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return needed;
}

}  // namespace quillfen::common::test
