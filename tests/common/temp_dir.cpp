/*
 * Makes a uniquely named folder under /tmp with mkdtemp and removes it, with everything in it, on
 * destruction. copy_executable places a binary at a chosen path with mode 0755.
 */
#include "temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quillfen::common::test {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why the pattern's own buffer is passed.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string copy_executable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, static_cast<std::filesystem::perms>(0755));
  return to;
}

}  // namespace quillfen::common::test
