#include "bin/server/send_now.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "bin/server/session.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/message_stream.hpp"

namespace quillfen::server::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The frames of one pass go out with one write where the socket takes them; a socket that
// takes only part of them gets the rest as it drains, every frame whole and in order.
TEST(SendNow, FramesOfOnePassReachAPeerThatTakesThemInParts) {
  asio::io_context io;
  UnixSocket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  ours.set_option(asio::socket_base::send_buffer_size(4096));
  peer.set_option(asio::socket_base::receive_buffer_size(4096));
  SendNow<UnixSocket> send_now(ours);
  protocol::MessageWriter<SendNow<UnixSocket>> writer(send_now);

  std::vector<protocol::Protocol> sent;
  for (int m = 0; m < 64; ++m) {
    std::vector<std::uint8_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(m * 5 + i);
    sent.push_back(protocol::Stdout{std::move(data)});
    ASSERT_TRUE(writer.queue(sent.back()));
  }
  const std::size_t total = writer.queued();

  bool flushed = false;
  asio::co_spawn(
      io,
      [](auto& w, bool& done) -> asio::awaitable<void> {
        auto result = co_await w.flush();
        EXPECT_TRUE(result);
        done = true;
      }(writer, flushed),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Nobody reads yet: the first write takes what the socket holds, and the flush waits.
  io.poll();
  EXPECT_FALSE(flushed);
  EXPECT_GT(writer.queued(), 0u);
  EXPECT_LT(writer.queued(), total);

  std::vector<protocol::Protocol> received;
  std::thread reader([&] {
    protocol::ReaderCore core;
    while (received.size() < sent.size()) {
      if (auto done = core.poll()) {
        ASSERT_TRUE(done->is_message());
        received.push_back(std::move(done->message()));
        continue;
      }
      const auto space = core.read_space();
      const ssize_t n =
          ::read(peer.native_handle(), space.data(), std::min<std::size_t>(space.size(), 1500));
      ASSERT_GT(n, 0);
      core.received(static_cast<std::size_t>(n));
    }
  });
  io.restart();
  io.run_for(10s);
  reader.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(writer.queued(), 0u);
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace quillfen::server::test
