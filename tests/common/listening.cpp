/*
 * Reads the kernel's socket tables in /proc instead of connecting. unix_listening looks for a line
 * of /proc/net/unix with the path and the listening flag. listening_tcp gathers the socket inodes
 * behind a process's descriptors, then returns the first of them in listen state, searching the
 * IPv4 table before the IPv6 one.
 */
#include "listening.hpp"

#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "files.hpp"

namespace quillfen::common::test {
namespace {

namespace fs = std::filesystem;

}  // namespace

bool unix_listening(const std::string& path) {
  std::istringstream lines(read_text_file("/proc/net/unix"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    f >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
    // __SO_ACCEPTCON: the socket has been through listen().
    if (name == path && flags == "00010000") return true;
  }
  return false;
}

std::optional<TcpListening> listening_tcp(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  // When the fd folder cannot be read, ec ends the loop with no inodes, and so no result.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto target = fs::read_symlink(it->path(), ec);
    const std::string t = target.string();
    // A link reads "socket:[12345]"; dropping the 8-character prefix and the closing bracket
    // leaves the inode 12345.
    if (t.starts_with("socket:[")) inodes.push_back(t.substr(8, t.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text_file(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "0A") continue;  // TCP_LISTEN
      for (const auto& i : inodes) {
        if (i == inode) {
          const auto port = static_cast<std::uint16_t>(
              std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
          return TcpListening{table == std::string_view("/proc/net/tcp") ? "127.0.0.1" : "::1",
                              port};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace quillfen::common::test
