#pragma once
// The scene of the SSH backend tests: a real sshd as the jump host, a real server behind it on
// a Unix socket, and a home directory whose id_ed25519 the jump host accepts and whose
// known_hosts holds the jump host's key.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "sshd_fixture.hpp"

namespace quillfen::ssh::test {

using client::test::ClientOptions;
using client::test::ClientProcess;
using client::test::ClientResult;
using client::test::ListeningServer;
using common::test::ClientHome;
using common::test::SshdFixture;
using common::test::SshKeyPair;
using common::test::TempDir;

class JumpHost : public testing::Test {
 protected:
  explicit JumpHost(SshdFixture::Options options = {}) : sshd_(std::move(options)) {}
  void SetUp() override;

  /// Runs the client with `args` and HOME set to the home directory.
  ClientResult run(std::vector<std::string> args, ClientOptions options = {});
  /// The same with -J and the jump host put first.
  ClientResult run_jump(std::vector<std::string> args, ClientOptions options = {});
  std::string unix_url() const { return "unix://" + files_.file("server.sock"); }
  /// A key pair in a folder of its own.
  SshKeyPair make_key(const std::string& name, const std::string& type,
                      const std::string& passphrase = "", bool pem = false);

  SshdFixture sshd_;
  TempDir keys_{"quillfen-keys"};
  TempDir files_;
  ClientHome home_;
  SshKeyPair ed25519_;
  std::optional<ListeningServer> server_;
};

/// The lines of `text` that contain `part`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& part);

/// The messages of the error report in `err`, outermost first, without colour.
std::vector<std::string> report_chain(const std::string& err);

/// The key loop's events in the client's log lines: "DEBUG Trying key: ...", "DEBUG Failed to
/// load key: ...", "ERROR No keys left to try", in order.
std::vector<std::string> key_events(const std::string& out);

}  // namespace quillfen::ssh::test
