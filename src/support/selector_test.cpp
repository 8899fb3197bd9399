#include "support/selector.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/pending.hpp"
#include "support/wait_any.hpp"
#include "support/wakeup.hpp"

namespace quillfen::support::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto deadline = 10s;

// Which branch a look takes, for a ready set and a drawn start.
struct ChooseCase {
  std::string name;
  std::string ready;  // one character per branch, '1' for ready
  std::size_t start;
  std::optional<std::size_t> winner;
};

class SelectorChoose : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(SelectorChoose, TakesTheFirstReadyBranchFromTheStart) {
  const auto& c = GetParam();
  bool drawn = false;
  Selector<5> selector([&] {
    drawn = true;
    return c.start;
  });
  Selector<5>::Set ready;
  for (std::size_t i = 0; i < c.ready.size(); ++i) ready[i] = c.ready[i] == '1';
  EXPECT_EQ(selector.choose(ready), c.winner);
  // A look with nothing ready draws nothing.
  EXPECT_EQ(drawn, c.winner.has_value());
}

const ChooseCase choose_cases[] = {
    {"nothing_ready", "00000", 2, std::nullopt}, {"start_is_ready", "00100", 2, 2},
    {"next_after_start", "00011", 2, 3},         {"wraps_past_the_end", "10000", 3, 0},
    {"all_ready_start_0", "11111", 0, 0},        {"all_ready_start_4", "11111", 4, 4},
    {"last_before_start", "01000", 2, 1},        {"start_beyond_count_wraps", "00100", 7, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, SelectorChoose, ::testing::ValuesIn(choose_cases),
                         [](const auto& info) { return info.param.name; });

TEST(Selector, RandomStartGivesEveryReadyBranchItsTurn) {
  Selector<3> selector;
  std::array<int, 3> wins{};
  for (int i = 0; i < 600; ++i) ++wins[*selector.choose(Selector<3>::Set().set())];
  for (int w : wins) EXPECT_GT(w, 0);
}

// A pipe whose read end the runtime watches.
struct Pipe {
  using Descriptor = asio::posix::stream_descriptor;
  explicit Pipe(asio::io_context& io) : read(io) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read.assign(fds[0]);
    write_fd = fds[1];
  }
  ~Pipe() {
    if (write_fd >= 0) ::close(write_fd);
  }
  Pipe(const Pipe&) = delete;
  void put(const std::string& bytes) const {
    EXPECT_EQ(::write(write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool readable() {
    pollfd p{read.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  std::string take(std::size_t most) {
    std::string out(most, '\0');
    const ssize_t n = ::read(read.native_handle(), out.data(), most);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  Descriptor read;
  int write_fd = -1;
};

// Runs `task` to its end within the deadline, and nothing after it.
void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  io.restart();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
    // Operations still under way stay for a later run.
    io.stop();
  });
  io.run_for(deadline);
  ASSERT_TRUE(done) << "the selection did not end in time";
}

TEST(SelectorWaitAny, EndsOnTheFirstWaitAndTheLosersTakeNothing) {
  asio::io_context io;
  Pipe quiet(io), busy(io);
  asio::steady_timer far(io, 1h);
  busy.put("abc");
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Wait> waits{wait_ready(quiet.read, Pipe::Descriptor::wait_read),
                            wait_ready(busy.read, Pipe::Descriptor::wait_read), wait_expiry(far)};
    co_await wait_any(std::move(waits));
  }());
  // The winner's bytes are still there for the operation that takes them.
  EXPECT_EQ(busy.take(16), "abc");
  // The losers were cancelled and ended; a later write is seen by a later wait.
  quiet.put("x");
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Wait> waits{wait_ready(quiet.read, Pipe::Descriptor::wait_read), wait_expiry(far)};
    co_await wait_any(std::move(waits));
  }());
  EXPECT_EQ(quiet.take(16), "x");
}

TEST(SelectorWaitAny, TheCallersCancellationEndsEveryWait) {
  asio::io_context io;
  Pipe quiet(io);
  asio::steady_timer far(io, 1h);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io,
      // The waits go in as a parameter: a lambda's captures end with the statement.
      [](std::vector<Wait> waits) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await wait_any(std::move(waits));
      }({wait_ready(quiet.read, Pipe::Descriptor::wait_read), wait_expiry(far)}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        ended = true;
      }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(deadline);
  EXPECT_TRUE(ended);
}

// An operation under way in a losing branch goes on, and its result waits to be taken.
TEST(SelectorPending, ALosingBranchKeepsItsResult) {
  asio::io_context io;
  Pending<std::string> slow(io.get_executor()), fast(io.get_executor());
  // The slow branch ends only when the test cancels its timer after the first selection, so
  // it is still under way then however long the process was paused before that selection.
  asio::steady_timer later(io, asio::steady_timer::time_point::max());
  // Operations take what they use as parameters: a lambda's captures end with the lambda.
  slow.start([](asio::steady_timer& timer) -> asio::awaitable<std::string> {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return "slow";
  }(later));
  fast.start([]() -> asio::awaitable<std::string> { co_return "fast"; }());
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Wait> waits{slow.wait(), fast.wait()};
    co_await wait_any(std::move(waits));
  }());
  ASSERT_TRUE(fast.ready());
  EXPECT_EQ(fast.take(), "fast");
  EXPECT_TRUE(fast.idle());
  EXPECT_TRUE(slow.in_flight());
  EXPECT_FALSE(slow.ready());
  later.cancel();
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Wait> waits{slow.wait()};
    co_await wait_any(std::move(waits));
  }());
  ASSERT_TRUE(slow.ready());
  EXPECT_EQ(slow.take(), "slow");
}

TEST(SelectorPending, AResultFromAHandlerWakesTheWait) {
  asio::io_context io;
  Pending<int> pending(io.get_executor());
  pending.begin();
  asio::post(io, [done = pending.completion()] { done(7); });
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Wait> waits{pending.wait()};
    co_await wait_any(std::move(waits));
  }());
  ASSERT_TRUE(pending.ready());
  EXPECT_EQ(pending.take(), 7);
}

TEST(SelectorPending, SettleCancelsTheOperationAndKeepsWhatItGave) {
  asio::io_context io;
  Pending<bool> pending(io.get_executor());
  asio::steady_timer far(io, 1h);
  pending.start([](asio::steady_timer& timer) -> asio::awaitable<bool> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
  }(far));
  run(io, pending.settle());
  EXPECT_FALSE(pending.in_flight());
  ASSERT_TRUE(pending.ready());
  EXPECT_TRUE(pending.take()) << "the operation saw its cancellation";
}

// One wake-up for several sources: a result kept before the wait began still ends it, and
// whichever source ends first wakes the one wait.
TEST(SelectorPending, ASharedWakeupServesEverySourceAndKeepsAnEarlyNotice) {
  asio::io_context io;
  auto wake = std::make_shared<Wakeup>(io.get_executor());
  Pending<int> early(io.get_executor(), wake), late(io.get_executor(), wake);
  early.begin();
  early.completion()(1);  // before anyone waits
  late.begin();
  run(io, [&]() -> asio::awaitable<void> {
    co_await wake->async_wait(asio::use_awaitable);
    EXPECT_TRUE(early.ready());
    EXPECT_FALSE(late.ready());
    asio::post(io, [done = late.completion()] { done(2); });
    co_await wake->async_wait(asio::use_awaitable);
    EXPECT_TRUE(late.ready());
  }());
  EXPECT_EQ(early.take(), 1);
  EXPECT_EQ(late.take(), 2);
}

TEST(SelectorPending, ACancelledWaitOnAWakeupEndsAndLeavesNoNoticeBehind) {
  asio::io_context io;
  Wakeup wake(io.get_executor());
  asio::cancellation_signal cancel;
  bool ended = false;
  wake.async_wait(asio::bind_cancellation_slot(cancel.slot(), [&] { ended = true; }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(deadline);
  EXPECT_TRUE(ended);
  // The cancellation was no notice: a new wait waits.
  io.restart();
  bool woken = false;
  wake.async_wait([&] { woken = true; });
  io.poll();
  EXPECT_FALSE(woken);
  wake.notify();
  io.restart();
  io.poll();
  EXPECT_TRUE(woken);
}

// The whole pattern over real pipes: sources that fill while the selection runs, each look
// taking a small piece of one ready branch. Nothing is lost or reordered in any branch.
TEST(SelectorLoop, ReadsEverySourceToItsEndInOrder) {
  asio::io_context io;
  std::array<Pipe, 3> pipes{Pipe(io), Pipe(io), Pipe(io)};
  std::array<std::string, 3> sent, got;
  std::array<bool, 3> closed{};
  for (std::size_t p = 0; p < pipes.size(); ++p) {
    for (int i = 0; i < 200; ++i) sent[p] += std::to_string(p) + ":" + std::to_string(i) + ";";
  }
  // Writes arrive in pieces, from a timer, while the loop waits.
  asio::steady_timer tick(io);
  std::size_t at = 0;
  std::function<void()> feed = [&] {
    for (std::size_t p = 0; p < pipes.size(); ++p) {
      if (at < sent[p].size()) pipes[p].put(sent[p].substr(at, 97));
    }
    at += 97;
    if (at < 2000) {
      tick.expires_after(1ms);
      tick.async_wait([&](auto) { feed(); });
    } else {
      for (auto& pipe : pipes) ::close(std::exchange(pipe.write_fd, -1));
    }
  };
  feed();
  run(io, [&]() -> asio::awaitable<void> {
    Selector<3> selector;
    for (;;) {
      Selector<3>::Set ready, open;
      for (std::size_t p = 0; p < pipes.size(); ++p) {
        open[p] = !closed[p];
        ready[p] = open[p] && pipes[p].readable();
      }
      if (open.none()) co_return;
      if (auto b = selector.choose(ready)) {
        const std::string piece = pipes[*b].take(5);
        if (piece.empty()) closed[*b] = true;
        got[*b] += piece;
        continue;
      }
      std::vector<Wait> waits;
      for (std::size_t p = 0; p < pipes.size(); ++p) {
        if (open[p]) waits.push_back(wait_ready(pipes[p].read, Pipe::Descriptor::wait_read));
      }
      co_await wait_any(std::move(waits));
    }
  }());
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace quillfen::support::test
