#pragma once
// A scratch folder for end-to-end tests.

#include <string>
#include <string_view>

namespace quillfen::common::test {

/// A fresh folder under /tmp, removed with everything in it. It is world-readable so that
/// servers and commands running as nobody reach the files the test puts there.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quillfen-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Copies an executable to `to` with mode 0755, for users that may not reach the build tree;
/// returns `to`.
std::string copy_executable(const std::string& from, const std::string& to);

}  // namespace quillfen::common::test
