#pragma once
// Starts the VPP-like test peer (vpp_peer, see script.hpp for its steps) from a test and
// collects what it saw. Any test target can link quillfen_vpp_peer_process; the peer binary's
// path is compiled in.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"

namespace quillfen::vpp_peer::test {

/// The 2048 bytes a client answers a terminal-type request with: IAC SB TERMINAL-TYPE IS
/// "vppctl", a zero byte, IAC SE, then zero bytes.
inline const std::string terminal_type_reply =
    std::string("\xff\xfa\x18\x00vppctl\x00\xff\xf0", 13) + std::string(2035, '\0');

/// How a test reaches the peer: a Unix socket or TCP on the loopback address.
enum class Transport { unix_socket, tcp };
/// "unix" or "tcp", as test names and failure messages show it.
std::string transport_name(Transport transport);
inline void PrintTo(Transport t, std::ostream* os) { *os << transport_name(t); }
/// The test name of a transport parameter.
inline std::string transport_test_name(const testing::TestParamInfo<Transport>& info) {
  return transport_name(info.param);
}

/// Where the peer listens: a Unix socket at an absolute path, or a free TCP port on an
/// address ("127.0.0.1", "::1").
struct PeerSocket {
  static PeerSocket unix_socket(std::string path) { return {"--unix", std::move(path)}; }
  static PeerSocket tcp(std::string address) { return {"--tcp", std::move(address)}; }
  std::string option;
  std::string value;
};

struct PeerOutcome {
  int status = -1;       // exit status, or 128 + signal
  std::string err;       // the peer's reasons when the client did not follow the script
  std::string received;  // every byte the client sent, in order
};

class PeerProcess {
 public:
  /// Starts the peer with `steps` and waits until it listens (bounded; a failure to come up
  /// fails the test and leaves `url()` empty). Its record and standard error go into `dir`.
  PeerProcess(const common::test::TempDir& dir, const PeerSocket& socket,
              const std::vector<std::string>& steps);
  /// Kills a peer that is still running.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  /// The URL a client is given: vpp:///path or vpp://host:port.
  const std::string& url() const { return url_; }
  /// Waits for the peer to end (bounded: a peer still running after that fails the test).
  PeerOutcome wait();

 private:
  std::optional<common::test::Child> peer_;
  int stdout_fd_ = -1;
  std::string url_;
  std::string err_path_;
  std::string record_path_;
};

/// A dialogue whose answer, `size` bytes of generated_text(), is written whole before the peer
/// reads again; the peer then closes once it has taken the first "quit\n", as a VPP does.
std::vector<std::string> answer_then_close(std::size_t size);

/// The name of a test case run over `transport`.
std::string case_name(const std::string& name, Transport transport);

/// Path of the peer binary.
std::string peer_binary();

}  // namespace quillfen::vpp_peer::test
