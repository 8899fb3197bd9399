#pragma once
// A Unix-domain socket that echoes every byte back, for peers of byte streams (a jump host's
// channel, for example).

#include <string>
#include <thread>

namespace quillfen::common::test {

/// Listens at `path` and echoes each connection, one at a time, until the peer ends its side;
/// stops and joins its thread when destroyed.
class EchoSocket {
 public:
  explicit EchoSocket(const std::string& path);
  ~EchoSocket();
  EchoSocket(const EchoSocket&) = delete;
  EchoSocket& operator=(const EchoSocket&) = delete;
  /// Whether it listens.
  bool ready() const { return ready_; }

 private:
  int listener_ = -1;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace quillfen::common::test
