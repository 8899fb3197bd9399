// The client binary against the VPP-like peer: terminal-type replies, the command line once,
// "quit\n" after every later read, text shown whole across reads, and the ways it ends.
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "peer_process.hpp"
#include "script.hpp"

namespace quillfen::vpp::test {
namespace {

using namespace std::string_literals;
using client::test::ClientOptions;
using client::test::ClientProcess;
using client::test::ClientResult;
using client::test::TempDir;
using vpp_peer::test::answer_then_close;
using vpp_peer::test::PeerOutcome;
using vpp_peer::test::PeerProcess;
using vpp_peer::test::PeerSocket;

using vpp_peer::test::Transport;
const std::string& reply = vpp_peer::test::terminal_type_reply;
const std::string quit = "quit\n";

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The peer on a fresh Unix socket or a free loopback port, and a client sent to it.
struct VppRun {
  VppRun(Transport transport, const std::vector<std::string>& steps,
         const std::vector<std::string>& client_args, ClientOptions options = {})
      : peer(dir,
             transport == Transport::tcp ? PeerSocket::tcp("127.0.0.1")
                                         : PeerSocket::unix_socket(dir.file("cli.sock")),
             steps) {
    std::vector<std::string> args = client_args;
    args.insert(args.begin(), peer.url());
    if (!peer.url().empty()) client.emplace(dir, args, std::move(options));
  }
  std::pair<ClientResult, PeerOutcome> finish() {
    ClientResult result = client ? client->wait() : ClientResult{};
    return {result, peer.wait()};
  }
  TempDir dir;
  PeerProcess peer;
  std::optional<ClientProcess> client;
};

struct DialogueCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> words;  // the client's command words
  std::string out;                 // the client's standard output
  std::string received;            // everything the peer received
  int status = 0;
  std::string error = {};  // a part of the client's standard error
};

void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

class Dialogue : public testing::TestWithParam<std::tuple<DialogueCase, Transport>> {};

TEST_P(Dialogue, FollowsThePeer) {
  const auto& [c, transport] = GetParam();
  VppRun run(transport, c.steps, c.words);
  ASSERT_TRUE(run.client);
  const auto [client, peer] = run.finish();
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(client.status, c.status) << client.err;
  EXPECT_EQ(client.out, c.out);
  EXPECT_EQ(peer.received, c.received);
  if (c.error.empty()) {
    EXPECT_EQ(client.err, "");
  } else {
    EXPECT_NE(client.err.find(c.error), std::string::npos) << client.err;
  }
}

const DialogueCase dialogue_cases[] = {
    {"negotiation_prompt_answer",
     {"negotiate", "send vpp# ", "expect-command show version", "send vpp v1.0\\n", "expect-quit",
      "close"},
     {"show", "version"},
     "vpp# vpp v1.0\n",
     reply + "show version\n" + quit},
    {"answer_in_three_reads_with_the_connection_kept_open",
     {"negotiate", "send vpp# ", "expect-command show int", "send one\\n", "expect-quit",
      "send two\\n", "expect-quit", "send three\\n", "expect-quit", "close"},
     {"show", "int"},
     "vpp# one\ntwo\nthree\n",
     reply + "show int\n" + repeat(quit, 3)},
    {"peer_that_closes_at_once", {"close"}, {"show"}, "", ""},
    {"no_negotiation",
     {"send vpp# ", "expect-command show", "send ok\\n", "expect-quit", "close"},
     {"show"},
     "vpp# ok\n",
     "show\n" + quit},
    {"no_command_words",
     {"negotiate", "send vpp# ", "expect-command", "send ?\\n", "expect-quit", "close"},
     {},
     "vpp# ?\n",
     reply + "\n" + quit},
    {"request_and_text_in_one_read",
     {"send \\xff\\xfa\\x18\\x01\\xff\\xf0vpp# ", "expect-terminal-type", "send vpp# ",
      "expect-command show", "send ok\\n", "expect-quit", "close"},
     {"show"},
     "vpp# ok\n",
     reply + "show\n" + quit},
    {"request_after_the_command_is_answered",
     {"negotiate", "send vpp# ", "expect-command show", "send \\xff\\xfa\\x18\\x01\\xff\\xf0",
      "expect-terminal-type", "send ok\\n", "expect-quit", "close"},
     {"show"},
     "vpp# ok\n",
     reply + "show\n" + reply + quit},
    {"read_of_commands_only_gets_the_command",
     {"send \\xff\\xfb\\x01\\xff\\xfb\\x03", "expect-command show", "send ok\\n", "expect-quit",
      "close"},
     {"show"},
     "ok\n",
     "show\n" + quit},
    {"other_subnegotiation_with_24_inside",
     {"send \\xff\\xfa\\x1f\\x00P\\x00\\x18\\xff\\xf0"
      "abc",
      "expect-command show", "close"},
     {"show"},
     "abc",
     "show\n"},
    {"command_cut_by_the_read_then_text",
     {"negotiate", "send ok\\xff\\xfb", "expect-command show", "send \\x01x\\n", "expect-quit",
      "close"},
     {"show"},
     "ok\x01x\n",
     reply + "show\n" + quit},
    {"character_split_across_two_reads",
     {"negotiate", "send caf\\xc3", "expect-command show", "send \\xa9\\n", "expect-quit", "close"},
     {"show"},
     "caf\xc3\xa9\n",
     reply + "show\n" + quit},
    {"invalid_utf8",
     {"negotiate", "send ab\\xc3(", "expect-end"},
     {"show"},
     "",
     reply,
     1,
     "invalid utf-8 sequence of 1 bytes from index 2"},
    {"character_cut_off_by_the_close",
     {"negotiate", "send abc\\xc3", "expect-command show", "close"},
     {"show"},
     "abc",
     reply + "show\n",
     1,
     "incomplete utf-8 byte sequence from index 0"},
};
INSTANTIATE_TEST_SUITE_P(Vpp, Dialogue,
                         testing::Combine(testing::ValuesIn(dialogue_cases),
                                          testing::Values(Transport::unix_socket, Transport::tcp)),
                         [](const auto& info) {
                           return vpp_peer::test::case_name(std::get<0>(info.param).name,
                                                            std::get<1>(info.param));
                         });

// A peer that closes once it has taken the first "quit\n" leaves the client's later ones
// unread or refused; the answer must still reach standard output whole, and the exchange end
// as a success. Answers of a few reads up to far more than the sockets hold.
struct AnswerCase {
  const char* name;
  std::size_t size;
};

class AnswerBeforeTheClose : public testing::TestWithParam<std::tuple<AnswerCase, Transport>> {};

TEST_P(AnswerBeforeTheClose, ArrivesWhole) {
  const auto& [c, transport] = GetParam();
  VppRun run(transport, answer_then_close(c.size), {"show"});
  ASSERT_TRUE(run.client);
  const auto [client, peer] = run.finish();
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(client.out.size(), 5 + c.size);
  EXPECT_TRUE(client.out == "vpp# " + vpp_peer::test::generated_text(c.size))
      << "the answer differs";
  EXPECT_EQ(peer.received, reply + "show\n" + quit);
}

// Up to 100 bytes come in one read; past that each read is followed by a "quit\n" that may
// meet the closed connection. The mebibyte is written whole before the peer reads again, so
// the client's "quit\n" lines pile up unread behind the first.
const AnswerCase answer_cases[] = {
    {"two_reads", 190}, {"three_reads", 290},    {"five_reads", 490},
    {"ten_reads", 990}, {"a_mebibyte", 1 << 20},
};
INSTANTIATE_TEST_SUITE_P(Vpp, AnswerBeforeTheClose,
                         testing::Combine(testing::ValuesIn(answer_cases),
                                          testing::Values(Transport::unix_socket, Transport::tcp)),
                         [](const auto& info) {
                           return vpp_peer::test::case_name(std::get<0>(info.param).name,
                                                            std::get<1>(info.param));
                         });

class SlowStandardOutput : public testing::TestWithParam<Transport> {};

// Standard output is read only after the peer has closed: the client is held up writing it
// while the rest of the answer waits in its socket, and every "quit\n" after the first meets
// a closed connection.
TEST_P(SlowStandardOutput, StillGetsTheWholeAnswer) {
  constexpr std::size_t size = 96'010;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ClientOptions options;
  options.stdout_fd = fds[1];
  VppRun run(GetParam(), answer_then_close(size), {"show"}, options);
  ::close(fds[1]);
  ASSERT_TRUE(run.client);
  const PeerOutcome peer = run.peer.wait();
  EXPECT_EQ(peer.status, 0) << peer.err;
  const std::string out = common::test::read_to_end(fds[0]);
  ::close(fds[0]);
  const ClientResult client = run.client->wait();
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(out.size(), 5 + size);
  EXPECT_TRUE(out == "vpp# " + vpp_peer::test::generated_text(size)) << "the answer differs";
}

INSTANTIATE_TEST_SUITE_P(Vpp, SlowStandardOutput,
                         testing::Values(Transport::unix_socket, Transport::tcp),
                         vpp_peer::test::transport_test_name);

TEST(Vpp, TraceShowsEveryStepWithItsFields) {
  VppRun run(
      Transport::unix_socket,
      {"negotiate", "send vpp# ", "expect-command show \"x\"", "send ok", "expect-quit", "close"},
      {"-l", "4", "--", "show", "\"x\""});
  ASSERT_TRUE(run.client);
  const auto [client, peer] = run.finish();
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(client.status, 0) << client.err;
  const std::string reply_list =
      "[255, 250, 24, 0, 118, 112, 112, 99, 116, 108, 0, 255, 240" + repeat(", 0", 2035) + "]";
  // In order: the text of each read lands between the log lines around it.
  const std::vector<std::string> parts = {
      "TRACE Handled data len=18 action=SendTerminalType read_buffer=[255, 251, 1, 255, 251, 3, "
      "255, 253, 24, 255, 253, 31, 255, 250, 24, 1, 255, 240]\n",
      "DEBUG Sending terminal type\n",
      "TRACE Writing terminal type data=" + reply_list + "\n",
      "TRACE Handled data len=5 action=NoOp read_buffer=[118, 112, 112, 35, 32]\n",
      "vpp# ",
      "DEBUG Writing command command=\"show \\\"x\\\"\"\n",
      "TRACE Handled data len=2 action=NoOp read_buffer=[111, 107]\n",
      "ok",
      "DEBUG Writing quit\n",
  };
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = client.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << part << "\n" << client.out;
    at = found + part.size();
  }
  EXPECT_EQ(client.out.find("Writing quit", at), std::string::npos) << "one later read, one quit";
}

TEST(Vpp, AReplyThePeerDoesNotTakeEndsWithTheSystemError) {
  // The peer refuses input before it asks, so the reply meets a broken pipe however fast the
  // client answers.
  VppRun run(Transport::unix_socket,
             {"refuse-input", "send \\xff\\xfa\\x18\\x01\\xff\\xf0", "drop"}, {"show"});
  ASSERT_TRUE(run.client);
  const auto [client, peer] = run.finish();
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(client.status, 1);
  EXPECT_NE(client.err.find("Broken pipe (os error 32)"), std::string::npos) << client.err;
  EXPECT_EQ(client.err.find("1: "), std::string::npos) << "no context above it:\n" << client.err;
}

TEST(Vpp, StandardOutputThatCannotBeWrittenEndsTheExchange) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ClientOptions options;
  options.stdout_fd = fds[1];
  VppRun run(Transport::unix_socket, {"negotiate", "send vpp# ", "expect-end"}, {"show"}, options);
  ::close(fds[1]);
  ASSERT_TRUE(run.client);
  const auto [client, peer] = run.finish();
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(peer.received, reply);
  EXPECT_EQ(client.status, 1);
  for (const char* part : {"Failed to write to stdout", "Broken pipe (os error 32)"}) {
    EXPECT_NE(client.err.find(part), std::string::npos) << part << " in:\n" << client.err;
  }
}

}  // namespace
}  // namespace quillfen::vpp::test
