// next_message and send_message on a scripted stream (exact control over every read and
// write, cancellation included) and on a real socketpair.

#include "protocol/message_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "protocol/cbor.hpp"
#include "protocol/scripted_stream.hpp"

namespace quillfen::protocol::test {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;

// Encodes a message with a fresh WriterCore, giving the exact wire bytes (4-byte head plus
// payload) that the stream tests compare against; an encoding refused for size fails the calling
// test through EXPECT_TRUE.
Bytes frame(const Protocol& message) {
  WriterCore writer;
  EXPECT_TRUE(writer.append(message).has_value());
  return Bytes(writer.pending().begin(), writer.pending().end());
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Bytes [from, to) of b; both bounds must lie within b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

/// What a call yielded, as one line: the message's log form, "err TEXT" or "end".
std::string show(const Received& r) {
  // Each of the three kinds maps to its own text, so two results compare equal only when kind and
  // content agree.
  switch (r.kind()) {
    case Received::Kind::message:
      return log_form(r.message());
    case Received::Kind::error:
      return "err " + r.error().text;
    case Received::Kind::end_of_stream:
      return "end";
  }
  return {};
}

/// Runs one coroutine to its end on a fresh io_context; an exception fails the test.
template <class Body>
void run(Body body) {
  // A fresh io_context for every call, so no handler or socket survives from one test into the
  // next.
  asio::io_context io;
  std::exception_ptr failure;
  // The coroutine's exception is only stored here and rethrown after io.run() returns, so it
  // reaches gtest on the test's own thread instead of escaping from the handler.
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

const Protocol hi = Stdin{{'h', 'i', '\n'}};
const Protocol done = Exit{0};
// Built once at static initialisation, after hi and done above them in the same file, and reused
// as the expected bytes.
const Bytes hi_frame = frame(hi);
const Bytes done_frame = frame(done);
// The log form lists the Stdin bytes in decimal: 'h', 'i' and '\n' are 104, 105 and 10.
const std::string hi_log = "Stdin([104, 105, 10])";

// ---- reading: a table of scripts and the results of consecutive calls

struct ReadCase {
  std::string name;
  // Played by ScriptedStream one per read call, in order; a Read may carry bytes, an error, or
  // both.
  std::vector<ScriptedStream::Read> reads;
  // The show() text of each consecutive next_message call; the test makes exactly this many calls.
  std::vector<std::string> results;
};

// Lets gtest print a failing case by its name instead of by its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// One read per byte, so every head and payload is split across reads and each partial state of the
// codec is met.
std::vector<ScriptedStream::Read> one_byte_each(const Bytes& bytes) {
  std::vector<ScriptedStream::Read> reads;
  for (auto b : bytes) reads.push_back({{b}});
  return reads;
}

std::vector<ReadCase> read_cases() {
  const Bytes both = cat(hi_frame, done_frame);
  const auto reset = make_error_code(boost::system::errc::connection_reset);
  // The table spells out the rules. The end of the stream repeats on every later call. A frame
  // with an empty or malformed payload is a decode error, and the next frame still follows. 00 80
  // 00 01 is one above the 8,388,608 limit and refused, while 00 80 00 00 at the limit is consumed
  // and ends quietly. Bytes delivered with an error come out before it, and after the error the
  // partial head is not reported. An end, by empty read or eof, does not stop later reads.
  std::vector<ReadCase> cases = {
      {"two_frames_in_one_read", {{both}}, {hi_log, "Exit(0)", "end", "end"}},
      {"one_byte_per_read", one_byte_each(both), {hi_log, "Exit(0)", "end"}},
      {"empty_frame_is_a_decode_error_and_the_reader_goes_on",
       {{cat({0, 0, 0, 0}, done_frame)}},
       {"err EOF while parsing a value", "Exit(0)", "end"}},
      {"invalid_payload_then_valid_frame",
       {{cat({0, 0, 0, 2, 0xA1, 0xFF}, done_frame)}},
       {"err unexpected code at offset 2", "Exit(0)", "end"}},
      {"head_above_limit", {{{0x00, 0x80, 0x00, 0x01}}}, {"err frame size too big", "end"}},
      {"head_at_limit_then_end", {{{0x00, 0x80, 0x00, 0x00}}}, {"end"}},
      {"read_error_then_end",
       {{cat(hi_frame, {0, 0}), reset}},
       {hi_log, "err Connection reset by peer (os error 104)", "end"}},
      {"zero_byte_read_is_the_end", {{{}}, {hi_frame}}, {"end", hi_log, "end"}},
      {"stream_goes_on_after_an_end",
       {{hi_frame}, {{}, asio::error::eof}, {done_frame}},
       {hi_log, "end", "Exit(0)", "end", "end"}},
  };
  // The end of the stream at every place in two frames.
  for (std::size_t at = 0; at <= both.size(); ++at) {
    // One case per cut point, from no bytes at all to both frames whole.
    ReadCase c{"end_after_" + std::to_string(at) + "_bytes", {{slice(both, 0, at)}}, {}};
    // hi is yielded only once its whole frame lies before the cut.
    if (at >= hi_frame.size()) c.results.push_back(hi_log);
    if (at == both.size()) c.results.push_back("Exit(0)");
    // The cut's offset inside the frame it falls in; for example a cut two bytes into done_frame
    // gives at = hi_frame.size() + 2 and into = 2.
    const std::size_t into = at < hi_frame.size() ? at : at - hi_frame.size();
    // A cut at the start, between the frames or at the end leaves no partial frame, so the end
    // comes without an error.
    const bool boundary = at == hi_frame.size() || at == both.size() || at == 0;
    // A complete head whose payload has not started is consumed: a quiet end.
    if (!boundary && into != 4) c.results.push_back("err bytes remaining on stream");
    // The end of the stream is asked for twice, to show that it repeats.
    c.results.insert(c.results.end(), {"end", "end"});
    cases.push_back(std::move(c));
  }
  return cases;
}

class ReadScript : public ::testing::TestWithParam<ReadCase> {};

// The reader is called exactly as often as the case lists results, so a call that yields more or
// fewer outcomes shifts every later line and fails the comparison.
TEST_P(ReadScript, ConsecutiveCalls) {
  const ReadCase& c = GetParam();
  std::vector<std::string> results;
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    stream.reads.assign(c.reads.begin(), c.reads.end());
    MessageReader<ScriptedStream> reader(stream);
    for (std::size_t i = 0; i < c.results.size(); ++i)
      results.push_back(show(co_await next_message(reader)));
  });
  EXPECT_EQ(results, c.results);
}

// Names each instance after its case, which must therefore be a valid gtest name: letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReadScript, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Reader, FramesDeliveredTogetherNeedNoFurtherRead) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    stream.reads = {{cat(hi_frame, done_frame)}};
    MessageReader<ScriptedStream> reader(stream);
    // Nothing has been read yet, so no outcome is at hand.
    EXPECT_FALSE(reader.ready());
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
    // The single read brought both frames; the second is already buffered, so the next call needs
    // no read.
    EXPECT_TRUE(reader.ready());
    EXPECT_EQ(show(co_await reader.next_message()), "Exit(0)");
    // One read call for both frames shows that the second came from the buffer.
    EXPECT_EQ(stream.read_calls, 1);
    // With both frames taken and no end seen yet, a further call would need another read.
    EXPECT_FALSE(reader.ready());
  });
}

TEST(Reader, ReadyForOutcomesThatNeedNoRead) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    const auto reset = make_error_code(boost::system::errc::connection_reset);
    // The whole hi frame plus the first five bytes of done_frame arrive in one read that also
    // reports a connection reset.
    stream.reads = {{cat(hi_frame, slice(done_frame, 0, 5)), reset}};
    MessageReader<ScriptedStream> reader(stream);
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
    EXPECT_TRUE(reader.ready());  // the error that came with the bytes
    EXPECT_EQ(show(co_await reader.next_message()), "err Connection reset by peer (os error 104)");
    EXPECT_TRUE(reader.ready());  // errored: the end of the stream follows
    EXPECT_EQ(show(co_await reader.next_message()), "end");
    // Once the end has been yielded, nothing more is at hand.
    EXPECT_FALSE(reader.ready());
  });
}

// ---- cancellation: the rival branch of `||` wins exactly when the stream says so

/// A rival that completes when the stream triggers it.
struct Rival {
  // Set to expire at time_point::max, so it never fires on its own; only a cancel() completes its
  // wait.
  asio::steady_timer timer;
  explicit Rival(ScriptedStream& stream)
      : timer(stream.get_executor(), asio::steady_timer::time_point::max()) {
    // The stream calls on_trigger when its script triggers, which makes the rival's branch
    // complete; the lambda captures this, so a Rival must stay where it was built while the stream
    // may trigger.
    stream.on_trigger = [this] { timer.cancel(); };
  }
  // as_tuple makes the aborted wait complete with a value instead of throwing, so the rival's
  // branch ends normally and wins the `||`.
  awaitable<void> wait() { co_await timer.async_wait(asio::as_tuple(use_awaitable)); }
};

TEST(Reader, CancelledWhileWaitingKeepsThePartialFrame) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // Six bytes of hi_frame (the head and two payload bytes), then a read scripted to stall, then
    // the rest of the frame.
    stream.reads = {
        {slice(hi_frame, 0, 6)}, {.stall = true}, {slice(hi_frame, 6, hi_frame.size())}};
    MessageReader<ScriptedStream> reader(stream);
    Rival rival(stream);
    const auto first = co_await (reader.next_message() || rival.wait());
    // Index 1 means the rival's branch completed first and the read was cancelled.
    EXPECT_EQ(first.index(), 1u);
    // The six bytes read before the cancellation were kept, so the next call completes the same
    // frame from the third scripted read.
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
    EXPECT_EQ(show(co_await reader.next_message()), "end");
  });
}

// The read completes with a whole frame just after the rival has won: the frame must stay
// for the next call instead of vanishing with the losing branch's result.
TEST(Reader, FrameArrivingDuringCancellationIsKept) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // The first byte comes first, so that the rival is waiting when the trigger fires.
    stream.reads = {{slice(hi_frame, 0, 1)},
                    {.bytes = slice(hi_frame, 1, hi_frame.size()), .trigger_first = true}};
    MessageReader<ScriptedStream> reader(stream);
    Rival rival(stream);
    const auto first = co_await (reader.next_message() || rival.wait());
    // The rival won even though the read delivered the frame's remaining bytes: after taking them,
    // next_message looks at its cancellation state before it decodes, so it returns cancelled and
    // leaves the frame buffered.
    EXPECT_EQ(first.index(), 1u);
    // The kept frame comes out whole on the next call.
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
  });
}

TEST(Reader, BufferedFrameWinsARace) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    stream.reads = {{cat(hi_frame, done_frame)}};
    MessageReader<ScriptedStream> reader(stream);
    Rival rival(stream);
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
    // Both frames came in one read, so this call completes from the buffer through poll() without
    // calling the stream, which alone can trigger the rival.
    auto second = co_await (reader.next_message() || rival.wait());
    EXPECT_EQ(second.index(), 0u);
    if (second.index() == 0) {
      EXPECT_EQ(show(std::get<0>(second)), "Exit(0)");
    }
  });
}

// ---- cancellation of a call that is a task of its own: a value, never an exception

/// Awaits `call` run as a task of its own that `cancel` cancels, and gives what it ended with;
/// none, and a failure, when it ended with an exception.
template <class T>
awaitable<std::optional<T>> as_cancellable_task(awaitable<T> call,
                                                asio::cancellation_signal& cancel) {
  auto ex = co_await asio::this_coro::executor;
  // Used as a one-shot event: its wait is completed only by the cancel() in the completion handler
  // below.
  asio::steady_timer ended(ex, asio::steady_timer::time_point::max());
  std::optional<T> result;
  // The spawned lambda refers to call, which lives in this coroutine's frame; that frame stays
  // alive because this coroutine waits on ended until the task completes.
  asio::co_spawn(
      ex, [&call]() -> awaitable<std::optional<T>> { co_return co_await std::move(call); },
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr error, std::optional<T> outcome) {
                                     // A cancelled call must end with a value; an exception here
                                     // means it threw instead, and outcome is then empty.
                                     EXPECT_FALSE(error) << "the cancelled call threw";
                                     result = std::move(outcome);
                                     // Wakes the waiting coroutine once result has been stored.
                                     ended.cancel();
                                   }));
  // as_tuple, so the cancelled wait completes with a value rather than throwing.
  co_await ended.async_wait(asio::as_tuple(use_awaitable));
  co_return result;
}

// The cancellation comes while a read that delivers bytes is under way.
TEST(Reader, CancelledTaskEndsWithAValueAndKeepsTheBytes) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // The first read delivers five bytes (the head and one payload byte) but fires the trigger
    // first, so the cancellation is requested while that read is under way.
    stream.reads = {{.bytes = slice(hi_frame, 0, 5), .trigger_first = true},
                    {slice(hi_frame, 5, hi_frame.size())}};
    MessageReader<ScriptedStream> reader(stream);
    asio::cancellation_signal cancel;
    // Terminal cancellation emitted into the spawned task's slot whenever the stream triggers.
    stream.on_trigger = [&] { cancel.emit(asio::cancellation_type::terminal); };
    const auto first = co_await as_cancellable_task(reader.next_message(), cancel);
    EXPECT_TRUE(first);
    if (!first) co_return;
    // The cancellation error's text; the bytes of the cancelled read were still put into the
    // buffer before it returned.
    EXPECT_EQ(show(*first), "err Operation canceled (os error 125)");
    // Cleared so that the signal, whose task has ended, is not emitted again.
    stream.on_trigger = nullptr;
    // The five kept bytes and the second read make up the whole frame.
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
  });
}

/// A frame above the writer's high-water mark.
const Protocol large = Stdout{Bytes(9000, 1)};

struct CancelledSendCase {
  std::string name;
  std::vector<ScriptedStream::Write> writes;  // once the large frame waits in the queue
  // Whether the stream's flush fires the trigger, for a cancellation that comes while the stream
  // is being flushed.
  bool trigger_flushes;
  bool message_queued;  // whether the cancelled call's own frame went into the queue
};

void PrintTo(const CancelledSendCase& c, std::ostream* os) { *os << c.name; }

class CancelledSend : public ::testing::TestWithParam<CancelledSendCase> {};

// A first send leaves a large frame queued; the next send is a task of its own, cancelled
// on the way.
TEST_P(CancelledSend, EndsWithAValueAndTheStreamStaysInOrder) {
  const auto& c = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // A first write that takes 0 bytes makes the first send fail with "failed to write frame to
    // transport" and leaves the whole large frame queued.
    stream.writes = {{.accept = 0}};
    MessageWriter<ScriptedStream> writer(stream);
    // large's frame is above the high-water mark, so the next send_message must flush it before it
    // may queue its own frame.
    EXPECT_FALSE((co_await writer.send_message(large)).has_value());
    stream.writes.assign(c.writes.begin(), c.writes.end());
    stream.trigger_flushes = c.trigger_flushes;
    asio::cancellation_signal cancel;
    stream.on_trigger = [&] { cancel.emit(asio::cancellation_type::terminal); };
    // Runs the cancellable send; the cancellation arrives at whichever write or flush the case
    // marks.
    const auto sent = co_await as_cancellable_task(writer.send_message(hi), cancel);
    EXPECT_TRUE(sent && !sent->has_value());
    if (!sent || sent->has_value()) co_return;
    EXPECT_EQ(sent->error().kind, StreamErrorKind::cancelled);
    // The bytes that should have reached the stream, in order: the backlog, plus hi's frame only
    // when the cancelled call queued it.
    const Bytes before = c.message_queued ? cat(frame(large), hi_frame) : frame(large);
    // Whatever the stream took is gone from the queue and the rest is still there, so no byte is
    // lost or sent twice.
    EXPECT_EQ(writer.queued(), before.size() - stream.written.size());

    stream.on_trigger = nullptr;
    // Both triggers off, so the following send runs to its end.
    stream.trigger_flushes = false;
    EXPECT_TRUE((co_await writer.send_message(done)).has_value());
    // The next send first writes the leftover bytes, then done's frame, so the stream sees
    // everything exactly once and in order.
    EXPECT_EQ(stream.written, cat(before, done_frame));
  });
}

// In the first two cases the cancellation comes while the backlog above the high-water mark is
// written or flushed, so send_message returns before queuing hi. In the third the first scripted
// write is a plain one and the cancellation comes at the second, after hi's frame has been
// appended.
const CancelledSendCase cancelled_send_cases[] = {
    {"while_the_queue_is_written", {{.accept = 3, .trigger_first = true}}, false, false},
    {"while_the_queue_is_flushed", {}, true, false},
    {"while_its_own_frame_is_written", {{}, {.accept = 3, .trigger_first = true}}, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, CancelledSend, ::testing::ValuesIn(cancelled_send_cases),
                         [](const auto& info) { return info.param.name; });

// ---- writing

TEST(Writer, EachMessageIsOneFrameAndOneFlush) {
  // Messages of several kinds, including a Command with nullopt as its second member, an empty
  // Stdout and a negative exit code.
  const std::vector<Protocol> messages = {Command{"ls -l", std::nullopt}, hi, Stdout{},
                                          Stderr{Bytes(1024, 0x41)}, Exit{-1}};
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // The first three writes take only 1, 2 and 5 bytes, so flush() has to loop on
    // async_write_some until nothing is pending.
    stream.writes = {{.accept = 1}, {.accept = 2}, {.accept = 5}};  // short writes first
    MessageWriter<ScriptedStream> writer(stream);
    Bytes expected;
    for (const auto& m : messages) {
      const auto sent = co_await send_message(writer, m);
      EXPECT_TRUE(sent.has_value());
      // frame() encodes each message alone; the frames must follow each other on the stream
      // exactly.
      expected = cat(expected, frame(m));
    }
    EXPECT_EQ(stream.written, expected);
    // flushes counts the stream's flush calls: one per send_message, awaited after its bytes have
    // been written.
    EXPECT_EQ(stream.flushes, static_cast<int>(messages.size()));
    EXPECT_EQ(writer.queued(), 0u);
  });
}

// Messages built inside the co_await expression itself, the way callers write them.
TEST(Writer, TemporaryMessagesInTheAwaitExpression) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    MessageWriter<ScriptedStream> writer(stream);
    Bytes chunk(100, 1);
    // The writer's coroutine takes its Protocol by value, so a temporary built here is moved into
    // its frame and outlives every suspension.
    EXPECT_TRUE((co_await send_message(writer, Stdout{std::move(chunk)})).has_value());
    EXPECT_TRUE((co_await send_message(writer, Stderr{Bytes(30, 2)})).has_value());
    EXPECT_TRUE((co_await send_message(writer, Command{std::string(40, 'x'), "root"})).has_value());
    // The expected frames are built from fresh bytes, since chunk was moved from above.
    EXPECT_EQ(stream.written, cat(cat(frame(Stdout{Bytes(100, 1)}), frame(Stderr{Bytes(30, 2)})),
                                  frame(Command{std::string(40, 'x'), "root"})));
  });
}

struct WriteFailure {
  std::string name;
  // The single scripted write the first send meets.
  ScriptedStream::Write step;
  std::string text;
  std::size_t taken;  // bytes of the frame the stream took before the failure
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class WriteFailures : public ::testing::TestWithParam<WriteFailure> {};

// The unsent rest stays queued and goes out, in order, ahead of the next frame.
TEST_P(WriteFailures, UnsentBytesGoOutWithTheNextCall) {
  const auto& c = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    stream.writes = {c.step};
    MessageWriter<ScriptedStream> writer(stream);
    // The first send fails part-way through hi's frame; the bytes the stream took are already
    // consumed from the queue.
    const auto failed = co_await writer.send_message(hi);
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error().text, c.text);
    }
    EXPECT_EQ(stream.written.size(), c.taken);
    // Taken and queued bytes add up to the whole frame: none lost, none counted twice.
    EXPECT_EQ(writer.queued(), hi_frame.size() - c.taken);
    // The second send writes the rest of hi's frame ahead of done's.
    EXPECT_TRUE((co_await writer.send_message(done)).has_value());
    EXPECT_EQ(stream.written, cat(hi_frame, done_frame));
  });
}

// A write that takes 0 bytes gives write_zero_error's text. A write that takes 3 bytes and then
// fails has those 3 consumed before the broken-pipe error is reported, so they count as taken.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteFailures,
    ::testing::Values(
        WriteFailure{
            "stream_takes_zero_bytes", {.accept = 0}, "failed to write frame to transport", 0},
        WriteFailure{"stream_error_after_some_bytes",
                     {.accept = 3, .error = make_error_code(boost::system::errc::broken_pipe)},
                     "Broken pipe (os error 32)",
                     3}),
    [](const auto& info) { return info.param.name; });

TEST(Writer, PayloadAboveTheLimitIsRefusedAndNothingIsWritten) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    MessageWriter<ScriptedStream> writer(stream);
    // With 13 bytes of payload overhead, 8,388,596 elements make a payload of 8,388,609 bytes, one
    // above the limit.
    Protocol too_big = Stdout{Bytes(8'388'596, 1)};
    const auto refused = co_await writer.send_message(std::move(too_big));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().text, "frame size too big");
    }
    // Refused at encoding: nothing is queued, so the stream is never written.
    EXPECT_TRUE(stream.written.empty());
    EXPECT_EQ(writer.queued(), 0u);
  });
}

// Above the high-water mark the old bytes are flushed first; when that fails the new message
// is not queued behind them.
TEST(Writer, BacklogAboveHighWaterIsFlushedBeforeTheNextMessage) {
  // 9000 bytes make a frame above the 8192-byte high-water mark.
  const Protocol big = Stdout{Bytes(9000, 1)};
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // Both scripted writes take 0 bytes, so each of the first two sends fails with the write-zero
    // error.
    stream.writes = {{.accept = 0}, {.accept = 0}};
    MessageWriter<ScriptedStream> writer(stream);
    EXPECT_FALSE((co_await writer.send_message(big)).has_value());
    // The backlog is still above the high-water mark, so this send flushes it first; that flush
    // fails, and the send returns before it appends hi.
    EXPECT_FALSE((co_await writer.send_message(hi)).has_value());
    // Only big's frame is queued: hi was never appended.
    EXPECT_EQ(writer.queued(), frame(big).size());
    EXPECT_TRUE((co_await writer.send_message(done)).has_value());
    // hi never reaches the stream; big's frame and done's follow each other with nothing in
    // between.
    EXPECT_EQ(stream.written, cat(frame(big), done_frame));
  });
}

TEST(Writer, CancelledWriteThenNormalCall) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    ScriptedStream stream(ex);
    // The first write takes 3 bytes, the second is scripted to stall, and the rival wins while
    // send_message waits on it.
    stream.writes = {{.accept = 3}, {.stall = true}};
    MessageWriter<ScriptedStream> writer(stream);
    Rival rival(stream);
    const auto first = co_await (writer.send_message(hi) || rival.wait());
    EXPECT_EQ(first.index(), 1u);
    // The 3 bytes taken are consumed; the rest of hi's frame stays queued.
    EXPECT_EQ(writer.queued(), hi_frame.size() - 3);
    // The next send writes those remaining bytes before done's frame.
    EXPECT_TRUE((co_await writer.send_message(done)).has_value());
    EXPECT_EQ(stream.written, cat(hi_frame, done_frame));
  });
}

// ---- a real socketpair

struct Pair {
  Socket a, b;
  // connect_pair joins two local stream sockets, so bytes written on one are read on the other, in
  // both directions.
  explicit Pair(asio::any_io_executor ex) : a(ex), b(ex) { asio::local::connect_pair(a, b); }
};

// async_read completes only after n bytes or an error; with use_awaitable an error throws and
// fails the test through run().
awaitable<Bytes> read_exactly(Socket& s, std::size_t n) {
  Bytes out(n);
  co_await asio::async_read(s, asio::buffer(out), use_awaitable);
  co_return out;
}

TEST(Socketpair, WorkedMessagesGoOutAsTheirFrames) {
  // Includes an empty Stdin, Stderr bytes 0, 23, 24 and 255 on both sides of the points where
  // CBOR's integer encoding widens, and the lowest 32-bit int. That value is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const std::vector<Protocol> messages = {Command{"id", "nobody:wheel"}, Stdin{}, hi,
                                          Stderr{{0x00, 0x17, 0x18, 0xFF}}, Exit{-2147483647 - 1}};
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    MessageWriter<Socket> writer(pair.a);
    Bytes expected;
    for (const auto& m : messages) {
      // A socket has no async_flush, so each send completes once async_write_some has taken the
      // whole frame.
      EXPECT_TRUE((co_await writer.send_message(m)).has_value());
      expected = cat(expected, frame(m));
    }
    // The peer reads the concatenated frames back only after all sends have completed.
    EXPECT_EQ(co_await read_exactly(pair.b, expected.size()), expected);
  });
}

// Both directions of one socket at once: each side has a read pending while it writes.
TEST(Socketpair, ManyMessagesBothWaysUpToTheLimit) {
  std::vector<Protocol> messages;
  // Payload sizes around the 8192-byte high-water mark and initial buffer capacity, then 70000
  // bytes and 1 MiB, each filled with the low byte of its size.
  for (std::size_t n : {0u, 1u, 100u, 1024u, 8191u, 8192u, 8193u, 70000u, 1u << 20})
    messages.push_back(Stdout{Bytes(n, static_cast<std::uint8_t>(n))});
  messages.push_back(Stdout{Bytes(8'388'595, 7)});  // a payload of exactly 8,388,608 bytes
  messages.push_back(Exit{3});
  std::vector<Protocol> echoed;
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    // Reads on pair.b and writes each message back on the same socket, so a read and a write of
    // pair.b are pending together.
    auto echo = [&]() -> awaitable<void> {
      MessageReader<Socket> reader(pair.b);
      MessageWriter<Socket> writer(pair.b);
      for (;;) {
        auto r = co_await reader.next_message();
        // The end that follows send's shutdown, or any error, ends the loop.
        if (!r.is_message()) break;
        EXPECT_TRUE((co_await writer.send_message(std::move(r.message()))).has_value());
      }
      // Shutting down the sending side gives collect its end of input once everything echoed has
      // been read.
      pair.b.shutdown(Socket::shutdown_send);
    };
    auto collect = [&]() -> awaitable<void> {
      MessageReader<Socket> reader(pair.a);
      for (;;) {
        auto r = co_await reader.next_message();
        if (!r.is_message()) {
          // show() puts the unexpected outcome in the failure message.
          EXPECT_TRUE(r.is_end_of_stream()) << show(r);
          break;
        }
        echoed.push_back(std::move(r.message()));
      }
    };
    auto send = [&]() -> awaitable<void> {
      MessageWriter<Socket> writer(pair.a);
      for (const auto& m : messages) EXPECT_TRUE((co_await writer.send_message(m)).has_value());
      // The shutdown lets echo's reader see the end of input after the last frame.
      pair.a.shutdown(Socket::shutdown_send);
    };
    // The three run concurrently, so every writer has a reader draining the other end while it
    // waits.
    co_await (echo() && collect() && send());
  });
  // Messages come back whole and in order.
  EXPECT_TRUE(echoed == messages);
}

TEST(Socketpair, CancelledReadContinuesWithTheSameFrame) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    MessageReader<Socket> reader(pair.a);
    // Only three bytes, part of the head, reach the reader before the timer fires.
    co_await asio::async_write(pair.b, asio::buffer(hi_frame.data(), 3), use_awaitable);
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    const auto first = co_await (reader.next_message() || timer.async_wait(use_awaitable));
    // The timer won and the read was cancelled, holding the three bytes.
    EXPECT_EQ(first.index(), 1u);
    co_await asio::async_write(pair.b, asio::buffer(hi_frame.data() + 3, hi_frame.size() - 3),
                               use_awaitable);
    // The kept head bytes join the rest, and the same frame decodes.
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
  });
}

TEST(Socketpair, TryFillTakesWhatIsThereWithoutWaiting) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    // try_fill needs read_some to fail with would_block instead of waiting, which non-blocking
    // mode gives.
    pair.a.non_blocking(true);
    MessageReader<Socket> reader(pair.a);
    // Nothing has arrived: the read finds would_block and nothing is kept.
    EXPECT_FALSE(reader.try_fill());
    co_await asio::async_write(pair.b, asio::buffer(hi_frame.data(), 3), use_awaitable);
    // Three bytes are taken into the buffer but make no frame.
    EXPECT_FALSE(reader.try_fill());
    co_await asio::async_write(pair.b, asio::buffer(hi_frame.data() + 3, hi_frame.size() - 3),
                               use_awaitable);
    // With the rest in, the buffered bytes make a whole frame.
    EXPECT_TRUE(reader.try_fill());
    EXPECT_TRUE(reader.try_fill());  // ready already: reads nothing more
    EXPECT_EQ(show(co_await reader.next_message()), hi_log);
    co_await asio::async_write(pair.b, asio::buffer(done_frame), use_awaitable);
    // Closing after done's frame puts the end of input behind it.
    pair.b.close();
    // This fill takes done's frame, so ready() is true without reading further.
    EXPECT_TRUE(reader.try_fill());
    EXPECT_EQ(show(co_await reader.next_message()), "Exit(0)");
    // The end of input met by a fill is the next call's outcome.
    EXPECT_TRUE(reader.try_fill());
    // The last fill's read_some returned no bytes; try_fill kept eof in deferred_, and
    // next_message hands it to end_of_input.
    EXPECT_EQ(show(co_await reader.next_message()), "end");
  });
}

// What the socket does not take at once stays queued, ahead of later frames, for flush().
TEST(Socketpair, TryFlushWritesWhatTheSocketTakesAndLeavesTheRest) {
  // 64 frames with 1 KiB payloads each, over 64 KiB in all.
  std::vector<Protocol> sent;
  for (std::uint8_t i = 0; i < 64; ++i) sent.push_back(Stdin{Bytes(1024, i)});
  std::vector<Protocol> received;
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    pair.a.non_blocking(true);
    // A small send buffer, so the socket takes only part of the queue before would_block.
    pair.a.set_option(asio::socket_base::send_buffer_size(4096));
    MessageWriter<Socket> writer(pair.a);
    // queue() only encodes; nothing is written yet.
    for (const auto& m : sent) EXPECT_TRUE(writer.queue(m).has_value());
    const auto before = writer.queued();
    const auto taken = writer.try_flush();
    // try_flush stopped at would_block: it returns false with the rest still queued.
    EXPECT_TRUE(taken.has_value() && !*taken);
    EXPECT_LT(writer.queued(), before);
    EXPECT_GT(writer.queued(), 0u);
    // done's frame goes behind the leftover bytes, so it must arrive last.
    EXPECT_TRUE(writer.queue(done).has_value());
    auto drain = [&]() -> awaitable<void> {
      MessageReader<Socket> reader(pair.b);
      // Up to 65 calls: the 64 frames and done; any other outcome stops early and the comparison
      // fails.
      for (std::size_t i = 0; i <= sent.size(); ++i) {
        auto r = co_await reader.next_message();
        if (!r.is_message()) break;
        received.push_back(std::move(r.message()));
      }
    };
    // flush() runs beside drain, since the leftover bytes fit into the socket only as the reader
    // empties it.
    auto rest = [&]() -> awaitable<void> { EXPECT_TRUE((co_await writer.flush()).has_value()); };
    co_await (drain() && rest());
    const auto empty = writer.try_flush();
    // Nothing is queued, so try_flush returns true without a write.
    EXPECT_TRUE(empty.has_value() && *empty);
  });
  sent.push_back(done);
  EXPECT_TRUE(received == sent);
}

TEST(Socketpair, TryFlushToAClosedPeerReportsTheSystemError) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    pair.a.non_blocking(true);
    // The peer is closed before anything is written, so the first write_some fails.
    pair.b.close();
    MessageWriter<Socket> writer(pair.a);
    EXPECT_TRUE(writer.queue(hi).has_value());
    const auto taken = writer.try_flush();
    EXPECT_FALSE(taken.has_value());
    if (!taken) {
      // The system error's text, taken from try_flush's io_error.
      EXPECT_EQ(taken.error().text, "Broken pipe (os error 32)");
    }
    // co_return makes the lambda a coroutine, as run() requires.
    co_return;
  });
}

TEST(Socketpair, PeerClosingInsideAFrame) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    MessageReader<Socket> reader(pair.a);
    // Six bytes, the 4-byte head and two payload bytes, and then the peer closes.
    co_await asio::async_write(pair.b, asio::buffer(hi_frame.data(), 6), use_awaitable);
    pair.b.close();
    // The end of input inside a frame's payload is reported as bytes remaining.
    EXPECT_EQ(show(co_await reader.next_message()), "err bytes remaining on stream");
    // Then the end, on this and every later call.
    EXPECT_EQ(show(co_await reader.next_message()), "end");
    EXPECT_EQ(show(co_await reader.next_message()), "end");
  });
}

TEST(Socketpair, RefusedFrameLeavesTheStreamClean) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    MessageWriter<Socket> writer(pair.a);
    MessageReader<Socket> reader(pair.b);
    // One element over the limit, as in the writer test: refused at encoding.
    Protocol too_big = Stdout{Bytes(8'388'596, 1)};
    EXPECT_FALSE((co_await writer.send_message(std::move(too_big))).has_value());
    EXPECT_TRUE((co_await writer.send_message(done)).has_value());
    // No stray head of the refused frame went out, so the reader's first frame is done's.
    EXPECT_EQ(show(co_await reader.next_message()), "Exit(0)");
  });
}

TEST(Socketpair, WriteToAClosedPeerReportsTheSystemError) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    Pair pair(ex);
    pair.b.close();
    MessageWriter<Socket> writer(pair.a);
    const auto sent = co_await writer.send_message(hi);
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      // A write refused by the system is reported as an io error with the system's text.
      EXPECT_EQ(sent.error().kind, StreamErrorKind::io);
      EXPECT_EQ(sent.error().text, "Broken pipe (os error 32)");
    }
  });
}

}  // namespace
}  // namespace quillfen::protocol::test
