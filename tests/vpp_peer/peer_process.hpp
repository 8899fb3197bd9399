#pragma once
// Starts the VPP-like test peer (vpp_peer, see script.hpp for its steps) from a test and
// collects what it saw. Any test target can link quillfen_vpp_peer_process; the peer binary's
// path is compiled in.

#include <sys/types.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quillfen::vpp_peer {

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
  PeerProcess(const test_support::TempDir& dir, const PeerSocket& socket,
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
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string url_;
  std::string err_path_;
  std::string record_path_;
};

/// Path of the peer binary.
std::string peer_binary();

}  // namespace quillfen::vpp_peer
