#include "proc_entries.hpp"

#include <filesystem>
#include <string>

namespace quillfen::common::test {

// When the folder cannot be opened, as for an ended process, the error ends the loop at 0; a later
// error keeps the count so far.
std::size_t proc_entries(pid_t pid, std::string_view folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator
           it("/proc/" + std::to_string(pid) + "/" + std::string(folder), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace quillfen::common::test
