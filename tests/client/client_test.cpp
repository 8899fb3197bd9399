// The client binary against a server played by the test: exits, standard input on the wire,
// the server's messages, broken streams, logging, URL and connection errors.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quillfen::client::test {
namespace {

using protocol::Command;
using protocol::Exit;
using protocol::Protocol;
using protocol::Stderr;
using protocol::Stdin;
using protocol::Stdout;

// Copies the characters of `text` one per byte, with no terminator, so a string can be compared
// with a message payload.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A client on a Unix socket in a fresh folder, and the accepted connection.
class Exchange {
 public:
  explicit Exchange(std::vector<std::string> words = {"true"}, ClientOptions options = {},
                    std::vector<std::string> flags = {})
      : socket_path_(dir_.file("s")), listener_(Listener::unix_socket(socket_path_)) {
    std::vector<std::string> args = std::move(flags);
    args.push_back("unix://" + socket_path_);
    args.insert(args.end(), words.begin(), words.end());
    client_.emplace(dir_, args, std::move(options));
    peer_.emplace(listener_.accept());
  }
  Peer& peer() { return *peer_; }
  const TempDir& dir() const { return dir_; }

  // The Command, which must come first.
  Command command() {
    // A missing or non-Command first message is recorded as a failure and an empty Command is
    // returned, so the test goes on instead of stopping here.
    auto first = peer().read_message();
    EXPECT_TRUE(first && std::holds_alternative<Command>(*first));
    return first && std::holds_alternative<Command>(*first) ? std::get<Command>(*first) : Command{};
  }

  // Stdin payload sizes up to and including the empty one, and their bytes.
  std::vector<std::size_t> stdin_chunks(std::vector<std::uint8_t>* all = nullptr) {
    // Messages that are not Stdin are recorded as failures and skipped. The loop ends at the first
    // empty payload, which marks the end of input, or when the stream ends, and returns the sizes
    // seen so far.
    std::vector<std::size_t> sizes;
    for (;;) {
      auto message = peer().read_message();
      if (!message) {
        ADD_FAILURE() << "stream ended before the empty Stdin";
        return sizes;
      }
      auto* in = std::get_if<Stdin>(&*message);
      if (in == nullptr) {
        ADD_FAILURE() << "unexpected " << protocol::log_form(*message);
        continue;
      }
      sizes.push_back(in->data.size());
      // `all` is optional; when given, payload bytes are appended in arrival order, so the caller
      // can compare them with what was fed in.
      if (all) all->insert(all->end(), in->data.begin(), in->data.end());
      if (in->data.empty()) return sizes;
    }
  }

  // Waits for the client process to end and returns its status and captured output.
  ClientResult finish() { return client_->wait(); }

 private:
  // Members initialise in this order: socket_path_ is built from dir_, and listener_ from
  // socket_path_. Moving either below listener_ would use it before it exists.
  TempDir dir_;
  std::string socket_path_;
  Listener listener_;
  // Both are created in the constructor body, after the listener, and the client must be started
  // before accept() can return.
  std::optional<ClientProcess> client_;
  std::optional<Peer> peer_;
};

// --- exit codes -------------------------------------------------------------------------------

struct ExitCase {
  const char* name;
  std::int32_t code;
  int status;
};
// Prints only the name, so gtest shows a failing case by its name instead of dumping its bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitCodes : public testing::TestWithParam<ExitCase> {};

// The server sends Exit only after the client has sent its empty Stdin, and the client must write
// nothing of its own to stdout or stderr.
TEST_P(ExitCodes, EndTheClientWithTheLowEightBits) {
  Exchange exchange;
  exchange.command();
  EXPECT_EQ(exchange.stdin_chunks(), std::vector<std::size_t>{0});
  exchange.peer().send(Exit{GetParam().code});
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// The status is the code's low eight bits. -1 is all ones in 32 bits, so it gives 255; 256 is a 1
// followed by eight zero bits, so it gives 0.
const ExitCase exit_cases[] = {
    {"zero", 0, 0}, {"three", 3, 3}, {"minus_one", -1, 255}, {"two_five_six", 256, 0}};
// Test names come from each case's name field, so the names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Client, ExitCodes, testing::ValuesIn(exit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- standard input on the wire ---------------------------------------------------------------

struct StdinCase {
  const char* name;
  Input::Kind kind;
  std::size_t file_size;  // for a file
  std::vector<std::size_t> chunks;
};
void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class StdinOnTheWire : public testing::TestWithParam<StdinCase> {};

TEST_P(StdinOnTheWire, IsOneStdinPerReadThenOneEmpty) {
  const auto& c = GetParam();
  TempDir files;
  // `content` is the expected input in every case. For the closed and null cases it stays empty
  // because file_size is 0, and only a file case writes it to disk.
  const auto content = pattern_bytes(c.file_size);
  ClientOptions options;
  options.input.kind = c.kind;
  if (c.kind == Input::Kind::file) {
    options.input.text_or_path = files.file("input");
    write_file(options.input.text_or_path, content);
  }
  Exchange exchange({"cat"}, options);
  exchange.command();
  std::vector<std::uint8_t> received;
  EXPECT_EQ(exchange.stdin_chunks(&received), c.chunks);
  EXPECT_TRUE(received == content) << "the bytes differ";
  exchange.peer().send(Exit{0});
  EXPECT_EQ(exchange.finish().status, 0);
}

// A 2500-byte file goes out as two full 1024-byte payloads, then the 452 bytes left over (2500 −
// 2048), then the empty payload that ends input.
const StdinCase stdin_cases[] = {
    {"empty_file", Input::Kind::file, 0, {0}},
    {"file_of_2500_bytes", Input::Kind::file, 2500, {1024, 1024, 452, 0}},
    {"closed_descriptor", Input::Kind::closed, 0, {0}},
    {"dev_null", Input::Kind::null, 0, {0}},
};
INSTANTIATE_TEST_SUITE_P(Client, StdinOnTheWire, testing::ValuesIn(stdin_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, EmptyStdinFrameFollowsCommandAtOnce) {
  Exchange exchange({"--", "ls", "-l"});
  // Raw frames rather than decoded messages, so the encoding of the empty Stdin is checked byte
  // for byte, and nothing may come between it and the Command.
  auto command = exchange.peer().read_frame();
  ASSERT_TRUE(command);
  auto stdin_frame = exchange.peer().read_frame();
  ASSERT_TRUE(stdin_frame);
  EXPECT_EQ(*stdin_frame, (std::vector<std::uint8_t>{0xA1, 0x65, 'S', 't', 'd', 'i', 'n', 0x80}));
  exchange.peer().send(Exit{0});
  EXPECT_EQ(exchange.finish().status, 0);
}

TEST(Client, StdinFromATerminalEndsAtEndOfFileCharacter) {
  // A pseudo-terminal pair: the test writes on the master as if typing, and the client reads the
  // terminal end as its standard input.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ClientOptions options;
  options.input = Input::descriptor(terminal);
  Exchange exchange({"cat"}, options);
  ::close(terminal);
  exchange.command();
  // The line discipline hands out one line per read, and ^D at the start of a line reads as 0.
  const std::string line = "typed line\n";
  // The typed line must arrive as one Stdin carrying exactly its bytes, newline included.
  ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto typed = exchange.peer().read_message();
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, Protocol(Stdin{bytes_of(line)}));
  // ^D at the start of a line, right after the newline above, makes the client's read return 0, so
  // the next message must be the empty Stdin alone.
  ASSERT_EQ(::write(master, "\x04", 1), 1);
  EXPECT_EQ(exchange.stdin_chunks(), std::vector<std::size_t>{0});
  exchange.peer().send(Exit{0});
  EXPECT_EQ(exchange.finish().status, 0);
  ::close(master);
}

TEST(Client, ExitEndsTheClientWhileStdinStaysOpen) {
  int fds[2];
  // The write end stays open in the test until the very end, so the client sees input but never
  // its end.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string early = "early bytes";
  ASSERT_EQ(::write(fds[1], early.data(), early.size()), static_cast<ssize_t>(early.size()));
  ClientOptions options;
  options.input = Input::descriptor(fds[0]);
  Exchange exchange({"cat"}, options);
  ::close(fds[0]);
  exchange.command();
  auto message = exchange.peer().read_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, Protocol(Stdin{bytes_of(early)}));
  // Output sent before Exit must still reach the client's stdout before the client ends with
  // status 7.
  exchange.peer().send(Stdout{bytes_of("bye")});
  exchange.peer().send(Exit{7});
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.out, "bye");
  // No empty Stdin: the input never ended.
  EXPECT_FALSE(exchange.peer().read_message());
  ::close(fds[1]);
}

// Input that already waits in a pipe, several blocks of it, goes out whole although its
// writer neither writes more nor closes: nothing may depend on a further change of the pipe.
TEST(Client, InputWaitingInAnOpenPipeIsAllSent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 40000 bytes, far more than one 1024-byte payload, written before the client starts and never
  // followed by more data or by a close.
  const auto content = pattern_bytes(40000);
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ClientOptions options;
  options.input = Input::descriptor(fds[0]);
  Exchange exchange({"cat"}, options);
  ::close(fds[0]);
  exchange.command();
  std::vector<std::uint8_t> received;
  // Each message must be a non-empty Stdin of at most 1024 bytes, so it takes at least 40 of them
  // (40000 / 1024 rounds up to 40) to carry the whole content. An empty one would claim that input
  // ended while the pipe is still open.
  while (received.size() < content.size()) {
    auto message = exchange.peer().read_message();
    ASSERT_TRUE(message) << "only " << received.size() << " bytes arrived";
    auto* in = std::get_if<Stdin>(&*message);
    ASSERT_TRUE(in != nullptr && !in->data.empty());
    EXPECT_LE(in->data.size(), 1024u);
    received.insert(received.end(), in->data.begin(), in->data.end());
  }
  EXPECT_TRUE(received == content) << "the bytes differ";
  exchange.peer().send(Exit{0});
  EXPECT_EQ(exchange.finish().status, 0);
  ::close(fds[1]);
}

TEST(Client, ExitWinsOverStdinRefusedByAClosedConnection) {
  TempDir files;
  ClientOptions options;
  options.input = Input::file(files.file("input"));
  // 4 << 20 is 4 MiB, much more than has been sent by the time the first Stdin is read, so sends
  // are still going on when the connection closes.
  write_file(options.input.text_or_path, pattern_bytes(4 << 20));
  Exchange exchange({"cat"}, options);
  exchange.command();
  auto first = exchange.peer().read_message();
  ASSERT_TRUE(first && std::holds_alternative<Stdin>(*first));
  // The client is still sending when the connection goes: its next sends fail.
  exchange.peer().send(Exit{9});
  // Exit is sent before the close, so the client must take its status from Exit rather than report
  // the failed sends.
  exchange.peer().close();
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, 9) << result.err;
}

// A send of input under way when a bad frame ends the exchange is given up as a value: the
// client reports the frame, and never aborts on the cancelled send.
TEST(Client, BadFrameWhileInputIsSentIsReported) {
#ifdef QUILLFEN_SANITIZED
  constexpr int runs = 10;  // each run of the sanitizer build costs many of the plain one
#else
  constexpr int runs = 200;
#endif
  ClientOptions options;
  // /dev/zero never ends, so a send of input is always under way when the bad frame arrives.
  options.input = Input::file("/dev/zero");
  // Repeated because the outcome depends on how the send and the frame's arrival fall in time;
  // each run has its own client and socket.
  for (int run = 0; run < runs; ++run) {
    Exchange exchange({"cat"}, options);
    exchange.command();
    auto first = exchange.peer().read_message();
    ASSERT_TRUE(first && std::holds_alternative<Stdin>(*first));
    // The same bytes as the undecodable_frame server case below; the report must name the socket
    // read first and the decoding error after it.
    exchange.peer().send_raw({0, 0, 0, 7, 0xA1, 0x64, 'e', 'x', 'i', 't', 0x00});
    const auto result = exchange.finish();
    ASSERT_EQ(result.status, 1) << "run " << run << ":\n" << result.err;
    const auto report = result.err.find("Failed to read from socket");
    ASSERT_NE(report, std::string::npos) << "run " << run << ":\n" << result.err;
    ASSERT_NE(result.err.find("unknown variant `exit`", report), std::string::npos)
        << "run " << run << ":\n"
        << result.err;
  }
}

// --- the command line -------------------------------------------------------------------------

struct CommandCase {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> words;
  std::string line;
  std::optional<std::string> user;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, IsTheWordsJoinedWithBlanks) {
  const auto& c = GetParam();
  Exchange exchange(c.words, {}, c.flags);
  const auto command = exchange.command();
  // Words are joined with single blanks and not quoted, so "a b" as one word looks the same as two
  // words. "-l 0" among the words is taken as an option and left out of the line.
  EXPECT_EQ(command.command, c.line);
  EXPECT_EQ(command.user, c.user);
  // Input must end before Exit is sent; the sizes are not checked here.
  exchange.stdin_chunks();
  exchange.peer().send(Exit{0});
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "") << "level 0 or 2 writes no frontend lines";
}

const CommandCase command_cases[] = {
    {"word_with_blank", {}, {"echo", "a b"}, "echo a b", std::nullopt},
    {"log_level_among_words", {}, {"echo", "-l", "0", "hi"}, "echo hi", std::nullopt},
    {"hyphen_words_after_separator", {}, {"--", "ls", "-l"}, "ls -l", std::nullopt},
    {"no_words", {}, {}, "", std::nullopt},
    {"user_and_group", {"-u", "nobody:wheel"}, {"id"}, "id", "nobody:wheel"},
    {"long_user_option", {"--user=op"}, {"id"}, "id", "op"},
};
INSTANTIATE_TEST_SUITE_P(Client, CommandLine, testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- what the server sends --------------------------------------------------------------------

struct ServerCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> frames;  // raw bytes, sent in order, then closed
  int status;
  std::string out;
  std::vector<std::string> err;  // substrings of standard error, in order
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// frame_bytes under a shorter name, so the case table below reads as a list of messages.
std::vector<std::uint8_t> frame(const Protocol& message) { return frame_bytes(message); }

class ServerMessages : public testing::TestWithParam<ServerCase> {};

TEST_P(ServerMessages, AreCopiedOrEndTheClient) {
  const auto& c = GetParam();
  Exchange exchange({"sh"});
  exchange.command();
  // All frames are written only after input has ended, and the connection is closed after them, so
  // a case without Exit shows how the client handles the end of the stream.
  exchange.stdin_chunks();
  for (const auto& bytes : c.frames) exchange.peer().send_raw(bytes);
  exchange.peer().close();
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  // Each expected part is searched for after the end of the previous match, so the parts must
  // appear in this order and cannot overlap.
  std::size_t at = 0;
  for (const auto& part : c.err) {
    const auto found = result.err.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing \"" << part << "\" in:\n" << result.err;
    if (found != std::string::npos) at = found + part.size();
  }
  // No expected parts means standard error must be empty, not merely unchecked.
  if (c.err.empty()) {
    EXPECT_EQ(result.err, "");
  }
}

// In the first case, Stdout and Stderr payloads are copied and empty ones add nothing. Stdin and
// Command from the server add nothing to standard output, and the Exit 0 after them gives status
// 0. Every other case ends with status 1 and a report.
const ServerCase server_cases[] = {
    {"output_and_ignored_messages",
     {frame(Stdout{bytes_of("out ")}), frame(Stderr{bytes_of("err")}), frame(Stdout{}),
      frame(Stderr{}), frame(Stdin{bytes_of("x")}), frame(Command{"ls", std::nullopt}),
      frame(Stdout{bytes_of("more")}), frame(Exit{0})},
     0,
     "out more",
     {"err"}},
    {"stream_ends_inside_a_frame",
     {frame(Stdout{bytes_of("a")}), {0, 0, 0, 16, 0xA1, 0x66}},
     1,
     "a",
     {"Failed to read from socket", "bytes remaining on stream"}},
    {"stream_ends_between_frames",
     {frame(Stdout{bytes_of("partial")})},
     1,
     "partial",
     {"Connection closed before exit code"}},
    {"stream_ends_at_once", {}, 1, "", {"Connection closed before exit code"}},
    {"undecodable_frame",
     {{0, 0, 0, 7, 0xA1, 0x64, 'e', 'x', 'i', 't', 0x00}},
     1,
     "",
     {"Failed to read from socket", "unknown variant `exit`"}},
    {"frame_too_big",
     {{0x00, 0x80, 0x00, 0x01}},
     1,
     "",
     {"Failed to read from socket", "frame size too big"}},
};
INSTANTIATE_TEST_SUITE_P(Client, ServerMessages, testing::ValuesIn(server_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, StdoutClosedByItsReaderEndsWithStatusOne) {
  int fds[2];
  // The read end is closed before the client starts, so the client's first write to stdout fails
  // with a broken pipe rather than blocking.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ClientOptions options;
  options.stdout_fd = fds[1];
  Exchange exchange({"yes"}, options);
  ::close(fds[1]);
  exchange.command();
  exchange.stdin_chunks();
  exchange.peer().send(Stdout{bytes_of("y\n")});
  exchange.peer().drain();
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Failed to write to stdout"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Broken pipe (os error 32)"), std::string::npos) << result.err;
}

// Output frames that arrive together are written as one run; standard output here is a
// non-blocking pipe of one page, read slowly, so the run's writes come back short.
struct OutputRunCase {
  const char* name;
  std::size_t reader_takes;  // bytes the reader takes before it goes away; 0 for all
  int status;
};
void PrintTo(const OutputRunCase& c, std::ostream* os) { *os << c.name; }

class OutputRuns : public testing::TestWithParam<OutputRunCase> {};

TEST_P(OutputRuns, ReachAShortWritingStdoutWholeOrEndWithItsError) {
  const auto& c = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
#ifdef F_SETPIPE_SZ
  // One page on systems that can resize pipes. With O_NONBLOCK, a write larger than the room left
  // returns short or fails with EAGAIN instead of waiting.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
#endif
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  ClientOptions options;
  options.stdout_fd = fds[1];
  Exchange exchange({"cat"}, options);
  ::close(fds[1]);
  exchange.command();
  exchange.stdin_chunks();

  // `got` is filled only by the reader thread and read only after join(), so the two threads never
  // touch it at once.
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::vector<std::uint8_t> chunk(1500);
    // With reader_takes 0 the thread reads until end of file. Otherwise it stops at exactly
    // reader_takes bytes, shortening its last read, then closes its end, which makes the client's
    // next write fail.
    while (c.reader_takes == 0 || got.size() < c.reader_takes) {
      const std::size_t most =
          c.reader_takes == 0 ? chunk.size() : std::min(chunk.size(), c.reader_takes - got.size());
      const ssize_t n = ::read(fds[0], chunk.data(), most);
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    ::close(fds[0]);
  });
  // 64 messages of 1024 bytes with one Stderr between, in one write from the server.
  const auto output = pattern_bytes(64 * 1024, 3);
  std::vector<std::uint8_t> wire;
  // The Stderr goes after the frame that starts at 32768, the 33rd one. So the first run holds 33
  // × 1024 = 33792 bytes and the second 31 × 1024 = 31744.
  for (std::size_t at = 0; at < output.size(); at += 1024) {
    const auto f = frame(Stdout{{output.begin() + at, output.begin() + at + 1024}});
    wire.insert(wire.end(), f.begin(), f.end());
    if (at == 32 * 1024) {
      const auto e = frame(Stderr{bytes_of("middle")});
      wire.insert(wire.end(), e.begin(), e.end());
    }
  }
  const auto exit = frame(Exit{0});
  wire.insert(wire.end(), exit.begin(), exit.end());
  // All frames go out in one write, so they reach the client together.
  exchange.peer().send_raw(wire);
  if (c.status != 0) exchange.peer().drain();
  const auto result = exchange.finish();
  reader.join();
  EXPECT_EQ(result.status, c.status) << result.err;
  // On success every byte arrives and stderr is exactly the one Stderr payload. On failure the
  // reader got exactly its share, which must be a prefix of the output.
  if (c.status == 0) {
    EXPECT_TRUE(got == output) << "output differs";
    EXPECT_EQ(result.err, "middle");
  } else {
    EXPECT_EQ(got.size(), c.reader_takes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), output.begin())) << "output differs";
    EXPECT_NE(result.err.find("Failed to write to stdout"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Broken pipe (os error 32)"), std::string::npos) << result.err;
  }
}

// 5000 bytes end inside the first run of 33792 bytes, and 40000 inside the second run, which
// starts after the Stderr; 0 means the reader takes everything.
const OutputRunCase output_run_cases[] = {
    {"short_writes_go_on", 0, 0},
    {"reader_gone_in_the_first_run", 5000, 1},
    {"reader_gone_in_the_second_run", 40000, 1},
};
INSTANTIATE_TEST_SUITE_P(Client, OutputRuns, testing::ValuesIn(output_run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, LargeTransfersArriveByteForByte) {
  // 8 << 20 is 8 MiB each way. Input goes in payloads of at most 1024 bytes, so at least 8192 of
  // them; output goes in 128 Stdout messages of 65536 bytes.
  constexpr std::size_t size = 8 << 20;
  TempDir files;
  const auto input = pattern_bytes(size, 7);
  ClientOptions options;
  options.input = Input::file(files.file("input"));
  write_file(options.input.text_or_path, input);
  Exchange exchange({"cat"}, options);
  exchange.command();
  std::vector<std::uint8_t> received;
  const auto chunks = exchange.stdin_chunks(&received);
  EXPECT_TRUE(received == input);
  EXPECT_TRUE(std::all_of(chunks.begin(), chunks.end(), [](auto n) { return n <= 1024; }));
  const auto output = pattern_bytes(size, 9);
  // size is a multiple of 65536, so the last slice ends exactly at the end of the output.
  for (std::size_t at = 0; at < size; at += 65536) {
    exchange.peer().send(Stdout{{output.begin() + at, output.begin() + at + 65536}});
  }
  exchange.peer().send(Exit{0});
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out == std::string(output.begin(), output.end())) << "output differs";
}

// --- logging ----------------------------------------------------------------------------------

struct LogCase {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> present;  // in this order
  std::vector<std::string> absent;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class Logging : public testing::TestWithParam<LogCase> {};

TEST_P(Logging, FollowsTheLevel) {
  const auto& c = GetParam();
  Exchange exchange({"echo", "hi"}, {}, c.flags);
  exchange.command();
  exchange.stdin_chunks();
  exchange.peer().send(Stdout{bytes_of("hi")});
  exchange.peer().send(Exit{0});
  const auto result = exchange.finish();
  EXPECT_EQ(result.status, 0);
  std::size_t at = 0;
  // Present parts are searched for in order in standard output, where the log lines go along with
  // the command's output; absent parts must appear nowhere.
  for (const auto& part : c.present) {
    const auto found = result.out.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing \"" << part << "\" in:\n" << result.out;
    if (found != std::string::npos) at = found + part.size();
  }
  for (const auto& part : c.absent) {
    EXPECT_EQ(result.out.find(part), std::string::npos) << "unexpected \"" << part << "\"";
  }
}

// The default level shows only the command's output; -l 3 adds DEBUG lines but no TRACE lines; -l
// 9 adds TRACE lines showing the payload bytes.
const LogCase log_cases[] = {
    {"default_level", {}, {"hi"}, {"Parsed url", "Backend", "DEBUG", "TRACE", "\x1b["}},
    {"debug",
     {"-l", "3"},
     {"DEBUG Parsed url parsed_url=Url { scheme: \"unix\"", "DEBUG Backend backend=\"raw-unix\"",
      "handle_connection{command=\"echo hi\" user=None}: read data from stdin data=0",
      "EOF on stdin", "read stdout from socket len=2", "hi", "Exit code: 0"},
     {"TRACE"}},
    {"trace",
     {"-l", "9"},
     {"read data from stdin data=0", "EOF on stdin", "TRACE", "stdin: [] data=0",
      "stdout: [104, 105] len=2", "hi", "Exit code: 0"},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Client, Logging, testing::ValuesIn(log_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- errors before or at the connection ---------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> err;  // substrings in order
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, EndTheRunWithAReport) {
  const auto& c = GetParam();
  // Every case fails before an exchange begins: a rejected command line gives status 2 and the
  // usage text, and a bad URL or failed connection gives status 1 and a numbered report.
  const auto result = run_client(c.args);
  EXPECT_EQ(result.status, c.status);
  std::size_t at = 0;
  for (const auto& part : c.err) {
    const auto found = result.err.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing \"" << part << "\" in:\n" << result.err;
    if (found != std::string::npos) at = found + part.size();
  }
  // Nothing may reach standard output, not even the usage text of a rejected command line.
  EXPECT_EQ(result.out, "");
}

// "/tmp/" is 5 bytes, so n − 5 padding bytes make a path of exactly n bytes.
const std::string long_path(std::size_t n) { return "/tmp/" + std::string(n - 5, 'p'); }

// Words after the URL that begin with a hyphen are rejected unless they follow "--". A lone "-" is
// a plain word, so that run gets as far as connecting to a missing socket. A log level of 256, one
// in hex, or one after a blank is refused.
const ErrorCase error_cases[] = {
    {"no_arguments", {}, 2, {"SOCKET", "Usage:"}},
    {"log_level_too_big", {"-l", "256", "unix:///s"}, 2, {"Usage:"}},
    {"log_level_not_a_number", {"unix:///s", "echo", "-l", "x"}, 2, {"Usage:"}},
    {"log_level_in_hex", {"-l", "0x3", "unix:///s"}, 2, {"0x3", "Usage:"}},
    {"log_level_after_a_blank", {"-l", " 3", "unix:///s"}, 2, {"Usage:"}},
    {"unknown_option", {"unix:///s", "-x"}, 2, {"-x", "Usage:"}},
    {"option_as_a_user", {"unix:///s", "-u", "-x", "id"}, 2, {"-u", "Usage:"}},
    {"separator_as_a_user", {"-u", "--", "unix:///s", "id"}, 2, {"-u", "Usage:"}},
    {"hyphen_number_without_separator", {"unix:///s", "echo", "-1"}, 2, {"-1", "Usage:"}},
    {"hyphen_mark_without_separator", {"unix:///s", "echo", "-!"}, 2, {"'-!'", "Usage:"}},
    {"three_hyphens_and_a_name", {"unix:///s", "echo", "---x"}, 2, {"'---x'", "Usage:"}},
    {"three_hyphens", {"unix:///s", "echo", "---"}, 2, {"'---'", "Usage:"}},
    {"two_hyphens_and_a_mark", {"unix:///s", "echo", "--!x"}, 2, {"'--!x'", "Usage:"}},
    {"hyphen_and_a_blank", {"unix:///s", "echo", "- x"}, 2, {"'- x'", "Usage:"}},
    {"hyphen_and_a_letter_beyond_ascii", {"unix:///s", "echo", "-é"}, 2, {"-é", "Usage:"}},
    {"two_hyphens_and_a_digit", {"unix:///s", "echo", "--5"}, 2, {"--5", "Usage:"}},
    {"lone_hyphen_is_a_word",
     {"unix:///nonexistent/socket", "cat", "-"},
     1,
     {"Failed to connect to unix socket"}},
    {"bare_path",
     {"/tmp/s", "ls"},
     1,
     {"Error: ", "0: ", "Failed to parse socket url", "1: ", "relative URL without a base",
      "Location:"}},
    {"bad_port", {"tcp://h:99999", "ls"}, 1, {"Failed to parse socket url", "invalid port number"}},
    {"unknown_scheme", {"http://example.org/", "ls"}, 1, {"0: ", "No backend found for scheme"}},
    {"vpp_host_without_port_is_the_empty_unix_path",
     {"vpp://192.0.2.1", "show"},
     1,
     {"0: ", "Failed to connect to unix socket", "1: "}},
    {"jump_text_without_at_sign", {"-J", "gw", "tcp://h:1", "ls"}, 1, {"0: ", "No ssh host set"}},
    {"capital_scheme",
     {"UNIX:///nonexistent/socket", "ls"},
     1,
     {"Failed to connect to unix socket", "No such file or directory (os error 2)"}},
    {"tcp_without_port", {"tcp://127.0.0.1", "ls"}, 1, {"Failed to get port"}},
    {"unresolvable_name",
     {"tcp://name.invalid:5000", "ls"},
     1,
     {"Failed to connect to tcp socket", "failed to lookup address information"}},
    {"unix_path_of_104_bytes",
     {"unix://" + long_path(104), "ls"},
     1,
     {"Failed to connect to unix socket", "path must be shorter than SUN_LEN"}},
    {"unix_path_of_103_bytes",
     {"unix://" + long_path(103), "ls"},
     1,
     {"Failed to connect to unix socket", "No such file or directory"}},
};
INSTANTIATE_TEST_SUITE_P(Client, Errors, testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, HelpGoesToStandardOutput) {
  // Help goes to standard output with status 0, unlike the usage text of a bad command line, which
  // goes to standard error with status 2.
  const auto result = run_client({"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* part : {"SOCKET", "COMMAND", "--log-level", "LOG_LEVEL", "Set the log level",
                           "--user", "User to run the command as", "--ssh-jump", "Jump"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }
}

TEST(Client, RefusedTcpPortIsReported) {
  // Held for the whole run: a port let go of could be taken by anyone before the client
  // connects.
  const auto refusing = RefusingPort::tcp("127.0.0.1");
  ASSERT_TRUE(refusing);
  const auto result = run_client({"tcp://127.0.0.1:" + std::to_string(refusing->port()), "ls"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Failed to connect to tcp socket"), std::string::npos);
  EXPECT_NE(result.err.find("Connection refused (os error 111)"), std::string::npos) << result.err;
}

// --- reaching the socket ------------------------------------------------------------------------

struct ReachCase {
  const char* name;
  std::string tcp_address;  // empty: a Unix socket at `unix_name` in a fresh folder
  std::string url_host;
  std::string unix_name;
};
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class Reach : public testing::TestWithParam<ReachCase> {};

TEST_P(Reach, ConnectsAndRunsTheExchange) {
  const auto& c = GetParam();
  TempDir dir;
  // Assigned in one of the two branches below; a TCP address this machine lacks skips the test
  // before any listener exists.
  std::optional<Listener> listener;
  std::string url;
  if (!c.tcp_address.empty()) {
    listener = Listener::tcp(c.tcp_address);
    if (!listener) GTEST_SKIP() << c.tcp_address << " is not available on this machine";
    // The URL host may differ from the listening address: "[::1]" brackets an IPv6 literal, and
    // "localhost" must be resolved to 127.0.0.1.
    url = "tcp://" + c.url_host + ":" + std::to_string(listener->port());
  } else {
    std::string path = dir.path() + "/" + c.unix_name;
    // Pads the path with 'q' to exactly 103 bytes, the length the Errors cases show to be the
    // longest one accepted.
    if (c.unix_name == "long") path += std::string(103 - path.size(), 'q');
    listener = Listener::unix_socket(path);
    url = "unix://" + path;
  }
  // The client sends its Command and is answered with Exit 4 at once, without waiting for input to
  // end; status 4 shows the whole exchange ran over this socket.
  ClientProcess client(dir, {url, "true"});
  Peer peer = listener->accept();
  auto command = peer.read_message();
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, Protocol(Command{"true", std::nullopt}));
  peer.send(Exit{4});
  EXPECT_EQ(client.wait().status, 4);
}

// The socket file is named with "%20" as written, so a successful connection shows the client does
// not decode the escape in the path.
const ReachCase reach_cases[] = {
    {"ipv4_literal", "127.0.0.1", "127.0.0.1", ""},
    {"ipv6_literal", "::1", "[::1]", ""},
    {"name_through_resolver", "127.0.0.1", "localhost", ""},
    {"percent_escape_kept", "", "", "a%20b"},
    {"unix_path_of_103_bytes", "", "", "long"},
};
INSTANTIATE_TEST_SUITE_P(Client, Reach, testing::ValuesIn(reach_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfen::client::test
