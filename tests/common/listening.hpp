#pragma once
// Where a process listens, seen from outside through /proc, without connecting: a probe
// connection would be a session of the server under test, with its log lines and thread ids.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillfen::common::test {

/// Whether some process listens on the Unix socket at `path`.
bool unix_listening(const std::string& path);

/// Where process `pid` listens on TCP: a loopback address of the listener's family and the
/// port.
struct TcpListening {
  std::string loopback;
  std::uint16_t port;
};
std::optional<TcpListening> listening_tcp(pid_t pid);

}  // namespace quillfen::common::test
