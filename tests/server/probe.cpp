// Prints what a command started by the server was given: its open descriptors and identity.
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

// Prints one line in the form "fds=0,1,2 uid=0 gid=0 groups=...", with descriptors in ascending
// order, which the run-as cases compare whole; exits 1 only if /proc/self/fd cannot be opened.
int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::set<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The open directory stream has its own descriptor, which would otherwise be listed.
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  std::printf("fds=");
  const char* sep = "";
  for (int fd : fds) {
    std::printf("%s%d", sep, fd);
    sep = ",";
  }
  // getgroups(0, nullptr) returns only the count; the second call fills the vector, and the resize
  // keeps as many entries as that call reports.
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::printf(" uid=%u gid=%u groups=", ::getuid(), ::getgid());
  sep = "";
  for (gid_t g : groups) {
    std::printf("%s%u", sep, g);
    sep = ",";
  }
  std::printf("\n");
  return 0;
}
