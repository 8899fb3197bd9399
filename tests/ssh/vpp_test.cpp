// The VPP dialogue through the jump host: the same exchange as over a direct connection, then
// the disconnect the backend asks for once the frontend has ended.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jump_host.hpp"
#include "peer_process.hpp"

namespace quillfen::ssh::test {
namespace {

using namespace std::string_literals;
using vpp_peer::test::PeerOutcome;
using vpp_peer::test::PeerProcess;
using vpp_peer::test::PeerSocket;

using vpp_peer::test::Transport;
const std::string& reply = vpp_peer::test::terminal_type_reply;

// sshd logs a disconnect a moment after the client has gone; wait for it, bounded.
std::vector<SshdFixture::Disconnect> disconnects_of(const SshdFixture& sshd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto seen = sshd.received_disconnects();
    if (!seen.empty() || std::chrono::steady_clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class VppThroughJumpHost : public JumpHost, public testing::WithParamInterface<Transport> {};

TEST_P(VppThroughJumpHost, RunsTheDialogueThenDisconnectsByApplication) {
  TempDir dir;
  PeerProcess peer(dir,
                   GetParam() == Transport::tcp ? PeerSocket::tcp("127.0.0.1")
                                                : PeerSocket::unix_socket(dir.file("cli.sock")),
                   {"negotiate", "send vpp# ", "expect-command show version", "send vpp v1.0\\n",
                    "expect-quit", "close"});
  ASSERT_FALSE(peer.url().empty());
  const ClientResult client = run_jump({peer.url(), "show", "version"});
  const PeerOutcome outcome = peer.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "vpp# vpp v1.0\n");
  EXPECT_EQ(outcome.received, reply + "show version\nquit\n");

  const auto seen = disconnects_of(sshd_);
  ASSERT_EQ(seen.size(), 1u) << sshd_.log();
  EXPECT_EQ(seen[0].reason, 11u);
  EXPECT_EQ(seen[0].description, "");
}

INSTANTIATE_TEST_SUITE_P(Ssh, VppThroughJumpHost,
                         testing::Values(Transport::unix_socket, Transport::tcp),
                         vpp_peer::test::transport_test_name);

}  // namespace
}  // namespace quillfen::ssh::test
