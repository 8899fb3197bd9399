// A VPP's answer through the jump host, from a peer that closes once it has taken the first
// "quit\n": every byte reaches standard output and the exchange ends as a success, however
// the channel meets the client's later "quit\n" lines.
#include <unistd.h>

#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "files.hpp"
#include "jump_host.hpp"
#include "peer_process.hpp"
#include "script.hpp"

namespace quillfen::ssh::test {
namespace {

using vpp_peer::test::PeerOutcome;
using vpp_peer::test::PeerProcess;
using vpp_peer::test::PeerSocket;
using vpp_peer::test::Transport;

PeerSocket socket_for(Transport transport, const TempDir& dir) {
  return transport == Transport::tcp ? PeerSocket::tcp("127.0.0.1")
                                     : PeerSocket::unix_socket(dir.file("cli.sock"));
}

struct AnswerCase {
  const char* name;
  std::size_t size;
};

class VppAnswerThroughJumpHost
    : public JumpHost,
      public testing::WithParamInterface<std::tuple<AnswerCase, Transport>> {};

TEST_P(VppAnswerThroughJumpHost, ArrivesWhole) {
  const auto& [c, transport] = GetParam();
  TempDir dir;
  PeerProcess peer(dir, socket_for(transport, dir), vpp_peer::test::answer_then_close(c.size));
  ASSERT_FALSE(peer.url().empty());
  const ClientResult client = run_jump({peer.url(), "show"});
  const PeerOutcome outcome = peer.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out.size(), 5 + c.size);
  EXPECT_TRUE(client.out == "vpp# " + vpp_peer::test::generated_text(c.size))
      << "the answer differs";
  EXPECT_EQ(outcome.received, vpp_peer::test::terminal_type_reply + "show\nquit\n");
}

const AnswerCase answer_cases[] = {
    {"three_reads", 290}, {"ten_reads", 990}, {"a_mebibyte", 1 << 20}};
INSTANTIATE_TEST_SUITE_P(Ssh, VppAnswerThroughJumpHost,
                         testing::Combine(testing::ValuesIn(answer_cases),
                                          testing::Values(Transport::unix_socket, Transport::tcp)),
                         [](const auto& info) {
                           return vpp_peer::test::case_name(std::get<0>(info.param).name,
                                                            std::get<1>(info.param));
                         });

class VppSlowOutputThroughJumpHost : public JumpHost,
                                     public testing::WithParamInterface<Transport> {};

// Standard output is read only after the peer has closed, so the client is held up writing
// it while the rest of the answer waits in the channel.
TEST_P(VppSlowOutputThroughJumpHost, StillGetsTheWholeAnswer) {
  constexpr std::size_t size = 96'010;
  TempDir dir;
  PeerProcess peer(dir, socket_for(GetParam(), dir), vpp_peer::test::answer_then_close(size));
  ASSERT_FALSE(peer.url().empty());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ClientOptions options;
  options.stdout_fd = fds[1];
  ClientResult client;
  std::thread run([&] { client = run_jump({peer.url(), "show"}, options); });
  const PeerOutcome outcome = peer.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ::close(fds[1]);  // the client's copy stays open until it ends
  const std::string out = common::test::read_to_end(fds[0]);
  ::close(fds[0]);
  run.join();
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(out.size(), 5 + size);
  EXPECT_TRUE(out == "vpp# " + vpp_peer::test::generated_text(size)) << "the answer differs";
}

INSTANTIATE_TEST_SUITE_P(Ssh, VppSlowOutputThroughJumpHost,
                         testing::Values(Transport::unix_socket, Transport::tcp),
                         vpp_peer::test::transport_test_name);

}  // namespace
}  // namespace quillfen::ssh::test
