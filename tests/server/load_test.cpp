// Many sessions at once: every client gets its output and Exit, and the server ends up holding
// no more descriptors than before and no unreaped children.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "harness.hpp"

namespace quillfen::server::test {
namespace {
namespace asio = boost::asio;

constexpr int sessions = 500;

asio::awaitable<void> one_session(std::string path, int n, std::vector<std::string>& outputs,
                                  std::vector<int>& codes) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  protocol::MessageReader reader(socket);
  protocol::MessageWriter writer(socket);
  // A named message: g++ 12 destroys a converted temporary argument of a coroutine twice.
  protocol::Protocol command = protocol::Command{"echo " + std::to_string(n), std::nullopt};
  if (!co_await writer.send_message(std::move(command))) co_return;
  for (;;) {
    auto r = co_await reader.next_message();
    if (!r.is_message()) co_return;
    if (auto* o = std::get_if<protocol::Stdout>(&r.message())) {
      outputs[n].append(o->data.begin(), o->data.end());
    } else if (auto* e = std::get_if<protocol::Exit>(&r.message())) {
      codes[n] = e->code;
      co_return;
    }
  }
}

TEST(ManySessions, AllServedWithoutLeaks) {
  UnixServer server({"-l", "2"});
  // One session first, so that everything the server sets up once is already there.
  ASSERT_EQ(Client::unix_socket(server.socket_path).run("true").exit_code(), 0);
  ASSERT_TRUE(server.process.wait_for_log("Connection closed thread_id=0"));
  const pid_t pid = server.process.pid();
  const std::size_t baseline = open_descriptors(pid);

  std::vector<std::string> outputs(sessions);
  std::vector<int> codes(sessions, 999);
  asio::io_context io;
  for (int n = 0; n < sessions; ++n) {
    asio::co_spawn(io, one_session(server.socket_path, n, outputs, codes), asio::detached);
  }
  io.run_for(deadline * 4);

  for (int n = 0; n < sessions; ++n) {
    ASSERT_EQ(codes[n], 0) << "session " << n;
    ASSERT_EQ(outputs[n], std::to_string(n) + "\n") << "session " << n;
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) == baseline; }))
      << open_descriptors(pid) << " descriptors, " << baseline << " before";
  EXPECT_TRUE(eventually([&] { return zombie_children(pid) == 0; }));
}

}  // namespace
}  // namespace quillfen::server::test
