/*
 * Tests GatherCursor alone against simulated short writes, then write_gather_all and
 * write_gather_now against a real pipe shrunk to one page. The parameterised cases vary piece
 * sizes, bytes taken per write and iovec slots per fill, and check that every byte arrives once,
 * in order, with no empty entries handed out. The pipe tests cover a slow reader, a reader that
 * closes early (EPIPE) and a write that stops at a full descriptor.
 */
#include "support/gather.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "support/fd_io.hpp"

namespace quillfen::support::test {
namespace {

// Distinct bytes for each piece, so that a piece out of place shows.
std::vector<std::vector<std::uint8_t>> make_pieces(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::uint8_t next = 0;
  for (std::size_t size : sizes) {
    auto& piece = pieces.emplace_back(size);
    for (auto& byte : piece) byte = next++;
    // The first byte of each piece jumps by a multiply and add (wrapping at 256), so neighbouring
    // pieces do not continue one sequence.
    next = static_cast<std::uint8_t>(next * 7 + 3);
  }
  return pieces;
}

std::vector<Piece> spans_of(const std::vector<std::vector<std::uint8_t>>& pieces) {
  // Each inner vector converts to a Piece pointing at its bytes, so the vectors must outlive the
  // spans.
  return {pieces.begin(), pieces.end()};
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& pieces) {
  std::vector<std::uint8_t> all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// A run of pieces against a descriptor that takes at most `take` bytes a write and gets at
// most `iov` entries a call: every byte arrives once, in order, whatever the cut.
struct CursorCase {
  std::string name;
  std::vector<std::size_t> sizes;
  std::size_t take;
  // The number of iovec slots each fill may use; 64 matches the batch of fd_io.cpp.
  std::size_t iov = 64;
};

class Gather : public ::testing::TestWithParam<CursorCase> {};

TEST_P(Gather, ShortWritesGoOnWhereTheyStopped) {
  const auto& c = GetParam();
  const auto pieces = make_pieces(c.sizes);
  const auto spans = spans_of(pieces);
  GatherCursor cursor(spans);
  const auto expected = joined(pieces);
  EXPECT_EQ(cursor.remaining(), expected.size());
  std::vector<std::uint8_t> written;
  std::vector<iovec> iov(c.iov);
  for (int writes = 0; !cursor.done(); ++writes) {
    // Stops a cursor that never reaches done from looping forever.
    ASSERT_LT(writes, 1'000'000) << "no progress";
    const std::size_t used = cursor.fill(iov);
    ASSERT_GT(used, 0u);
    std::size_t took = 0;
    // Imitates a descriptor that takes at most take bytes, cutting inside an entry when the limit
    // falls there.
    for (std::size_t i = 0; i < used && took < c.take; ++i) {
      ASSERT_GT(iov[i].iov_len, 0u) << "an empty piece was handed to the write";
      const auto* base = static_cast<const std::uint8_t*>(iov[i].iov_base);
      const std::size_t n = std::min(iov[i].iov_len, c.take - took);
      written.insert(written.end(), base, base + n);
      took += n;
    }
    cursor.consume(took);
  }
  EXPECT_EQ(written, expected);
  // A finished cursor describes nothing, also when its pieces were empty.
  EXPECT_EQ(cursor.fill(iov), 0u);
}

// In cut_inside_pieces, 1000 bytes a write over 1024-byte pieces end each write inside a piece:
// the first at offset 1000 of piece 0, the second at 976 of piece 1.
const CursorCase cursor_cases[] = {
    {"sixty_four_messages_at_once", std::vector<std::size_t>(64, 1024), 65536},
    {"sixty_four_messages_a_byte_at_a_time", std::vector<std::size_t>(64, 1024), 1},
    {"cut_inside_pieces", std::vector<std::size_t>(64, 1024), 1000},
    {"cut_at_piece_ends", std::vector<std::size_t>(8, 1024), 1024},
    {"uneven_pieces", {1, 1024, 3, 700, 1024, 2}, 513},
    {"empty_pieces_between", {0, 5, 0, 0, 3, 0}, 2},
    {"only_empty_pieces", {0, 0}, 10},
    {"no_pieces", {}, 10},
    {"more_pieces_than_one_call_takes", std::vector<std::size_t>(200, 10), 100000, 64},
    {"one_entry_per_call", {10, 20, 30}, 100, 1},
};

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, Gather, ::testing::ValuesIn(cursor_cases),
                         [](const auto& info) { return info.param.name; });

// A pipe that holds one page, with a non-blocking write end: a run of 64 KiB fills it many
// times over, so writes come back short and with EAGAIN.
struct SmallPipe {
  SmallPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
#ifdef F_SETPIPE_SZ
    // Where the size can be set, the pipe shrinks to one page; elsewhere it keeps its default
    // size.
    EXPECT_GE(::fcntl(write_fd, F_SETPIPE_SZ, 4096), 4096);
#endif
    // A non-blocking write end makes writes come back with EAGAIN, so write_gather_all must poll.
    EXPECT_EQ(::fcntl(write_fd, F_SETFL, O_NONBLOCK), 0);
  }
  ~SmallPipe() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  std::vector<std::uint8_t> read_some(std::size_t most) const {
    std::vector<std::uint8_t> out(most);
    const ssize_t n = ::read(read_fd, out.data(), most);
    // A read error and end of file both give an empty chunk, which ends the reader loops.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  int read_fd = -1;
  int write_fd = -1;
};

TEST(GatherWrite, AllOfARunReachesASlowReaderInOrder) {
  SmallPipe pipe;
  const auto pieces = make_pieces(std::vector<std::size_t>(64, 1024));
  const auto spans = spans_of(pieces);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    for (;;) {
      auto chunk = pipe.read_some(1500);
      // An empty chunk comes only after the write end is closed once write_gather_all has
      // returned.
      if (chunk.empty()) return;
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
  });
  GatherCursor cursor(spans);
  const auto written = write_gather_all(pipe.write_fd, cursor);
  ::close(std::exchange(pipe.write_fd, -1));
  // The write end was closed just before, so the reader reaches end of file and the join returns.
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(cursor.done());
  EXPECT_EQ(got, joined(pieces));
}

TEST(GatherWrite, AFailedWriteGivesItsErrorAndKeepsWhatWentOut) {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored above, so writing to the closed pipe gives EPIPE instead of ending the
  // test.
  SmallPipe pipe;
  const auto pieces = make_pieces(std::vector<std::size_t>(64, 1024));
  const auto spans = spans_of(pieces);
  std::vector<std::uint8_t> got;
  // The reader takes one pipe's worth and goes away, in the middle of the run.
  std::thread reader([&] {
    // Reads at most 4096 bytes, then closes the read end while the writer still has most of its 64
    // KiB to go.
    while (got.size() < 4096) {
      auto chunk = pipe.read_some(4096 - got.size());
      if (chunk.empty()) break;
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
    ::close(std::exchange(pipe.read_fd, -1));
  });
  GatherCursor cursor(spans);
  const auto written = write_gather_all(pipe.write_fd, cursor);
  reader.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
  const auto all = joined(pieces);
  const std::size_t sent = all.size() - cursor.remaining();
  // Bytes still in the pipe when it closed count as sent but were never read, so sent may exceed
  // got.
  EXPECT_GE(sent, got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
}

TEST(GatherWrite, WriteNowStopsAtAFullDescriptor) {
  SmallPipe pipe;
  const auto pieces = make_pieces(std::vector<std::size_t>(16, 1024));
  const auto spans = spans_of(pieces);
  GatherCursor cursor(spans);
  // Success with bytes left: the pipe filled and the next writev got EAGAIN.
  ASSERT_TRUE(write_gather_now(pipe.write_fd, cursor));
  EXPECT_FALSE(cursor.done());
  const std::size_t sent = 16 * 1024 - cursor.remaining();
  EXPECT_GT(sent, 0u);
  const auto all = joined(pieces);
  const auto got = pipe.read_some(16 * 1024);
  EXPECT_EQ(got, std::vector<std::uint8_t>(all.begin(), all.begin() + sent));
  std::vector<std::uint8_t> rest;
  cursor.copy_rest(rest);
  EXPECT_EQ(rest, std::vector<std::uint8_t>(all.begin() + sent, all.end()));
  // What the pipe takes next goes on from there.
  ASSERT_TRUE(write_gather_now(pipe.write_fd, cursor));
  const auto more = pipe.read_some(16 * 1024);
  // The pipe was drained, so the second write takes more, beginning at byte sent.
  EXPECT_TRUE(std::equal(more.begin(), more.end(), all.begin() + sent));
}

}  // namespace
}  // namespace quillfen::support::test
