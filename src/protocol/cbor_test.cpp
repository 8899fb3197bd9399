/*
 * Checks the CBOR message codec against a table of worked frames, each a message with its exact
 * framed bytes and its log form. The table runs on every codec path this processor supports. Each
 * frame starts with a four-byte big-endian payload length, which the codec tests strip before
 * comparing with protocol_to_cbor and protocol_from_cbor. Further tests round-trip integers and
 * lengths on both sides of each CBOR head width, and feed the decoder byte-vector elements in
 * longer and tagged forms. They also check that decoded messages do not alias their input and that
 * SharedBytes copies share one buffer.
 */
#include "protocol/cbor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/codec_path.hpp"

// Beside the messages, where the test's printer finds it by their namespace.
namespace quillfen::protocol {
void PrintTo(const Protocol& message, std::ostream* os) { *os << log_form(message); }
}  // namespace quillfen::protocol

namespace quillfen::protocol::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte vectors in order, for building a frame from its head, key and elements.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n copies of unit back to back, such as the two-byte element 0x18 0x41 repeated.
Bytes repeated(std::size_t n, std::initializer_list<std::uint8_t> unit) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit);
  return out;
}

// The log form of a byte-vector message whose n elements all equal value, e.g. ("Stdout", 2, 10)
// gives Stdout([10, 10]).
std::string repeated_log(const std::string& name, int n, int value) {
  std::string s = name + "([";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(value);
  return s + "])";
}

struct WorkedFrame {
  std::string name;
  Protocol message;
  Bytes frame;  // with its 4-byte head
  std::string log;
};

std::vector<WorkedFrame> worked_frames() {
  // The one-entry map head and its key for Stdout; with 0x66 announcing six text bytes this prefix
  // is 8 bytes, and Exit's is 6.
  const Bytes stdout_head = {0xA1, 0x66, 'S', 't', 'd', 'o', 'u', 't'};
  // Exit codes are CBOR integers: a negative item holds -1 - arg, so -1 is 0x20 (arg 0), -1000
  // carries 999 (0x03E7) and the smallest int32 carries 0x7FFFFFFF.
  const Bytes exit_head = {0xA1, 0x64, 'E', 'x', 'i', 't'};
  // Each payload is a one-entry map whose key names the message kind. Command's value is an array
  // of the command and either the user or null (0xF6), e.g. 0x11 = 17 = 1 map + 8 key + 1 array +
  // 6 "ls -l" + 1 null. Byte-vector elements below 24 take one byte and the rest take 0x18 then
  // the byte. So stdout_1024_bytes is 0x080B = 2059 = 8 + 3 count bytes + 2048.
  return {
      {"command_without_user",
       Command{"ls -l", std::nullopt},
       {0x00, 0x00, 0x00, 0x11, 0xA1, 0x67, 0x43, 0x6F, 0x6D, 0x6D, 0x61,
        0x6E, 0x64, 0x82, 0x65, 0x6C, 0x73, 0x20, 0x2D, 0x6C, 0xF6},
       R"(Command("ls -l", None))"},
      {"command_with_user",
       Command{"id", "nobody:wheel"},
       {0x00, 0x00, 0x00, 0x1A, 0xA1, 0x67, 0x43, 0x6F, 0x6D, 0x6D, 0x61, 0x6E, 0x64, 0x82, 0x62,
        0x69, 0x64, 0x6C, 0x6E, 0x6F, 0x62, 0x6F, 0x64, 0x79, 0x3A, 0x77, 0x68, 0x65, 0x65, 0x6C},
       R"(Command("id", Some("nobody:wheel")))"},
      {"stdin_end",
       Stdin{},
       {0x00, 0x00, 0x00, 0x08, 0xA1, 0x65, 0x53, 0x74, 0x64, 0x69, 0x6E, 0x80},
       "Stdin([])"},
      {"stdin_hi",
       Stdin{{0x68, 0x69, 0x0A}},
       {0x00, 0x00, 0x00, 0x0D, 0xA1, 0x65, 0x53, 0x74, 0x64, 0x69, 0x6E, 0x83, 0x18, 0x68, 0x18,
        0x69, 0x0A},
       "Stdin([104, 105, 10])"},
      {"stderr_boundaries",
       Stderr{{0x00, 0x17, 0x18, 0xFF}},
       {0x00, 0x00, 0x00, 0x0F, 0xA1, 0x66, 0x53, 0x74, 0x64, 0x65, 0x72, 0x72, 0x84, 0x00, 0x17,
        0x18, 0x18, 0x18, 0xFF},
       "Stderr([0, 23, 24, 255])"},
      {"stdout_30_newlines", Stdout{Bytes(30, 0x0A)},
       concat({{0x00, 0x00, 0x00, 0x28}, stdout_head, {0x98, 0x1E}, Bytes(30, 0x0A)}),
       repeated_log("Stdout", 30, 10)},
      {"stdout_1024_bytes", Stdout{Bytes(1024, 0x41)},
       concat({{0x00, 0x00, 0x08, 0x0B},
               stdout_head,
               {0x99, 0x04, 0x00},
               repeated(1024, {0x18, 0x41})}),
       repeated_log("Stdout", 1024, 65)},
      {"exit_0", Exit{0}, concat({{0x00, 0x00, 0x00, 0x07}, exit_head, {0x00}}), "Exit(0)"},
      {"exit_minus_1", Exit{-1}, concat({{0x00, 0x00, 0x00, 0x07}, exit_head, {0x20}}), "Exit(-1)"},
      {"exit_127", Exit{127}, concat({{0x00, 0x00, 0x00, 0x08}, exit_head, {0x18, 0x7F}}),
       "Exit(127)"},
      {"exit_1000", Exit{1000}, concat({{0x00, 0x00, 0x00, 0x09}, exit_head, {0x19, 0x03, 0xE8}}),
       "Exit(1000)"},
      {"exit_minus_1000", Exit{-1000},
       concat({{0x00, 0x00, 0x00, 0x09}, exit_head, {0x39, 0x03, 0xE7}}), "Exit(-1000)"},
      {"exit_65536", Exit{65536},
       concat({{0x00, 0x00, 0x00, 0x0B}, exit_head, {0x1A, 0x00, 0x01, 0x00, 0x00}}),
       "Exit(65536)"},
      {"exit_smallest", Exit{-2147483647 - 1},
       concat({{0x00, 0x00, 0x00, 0x0B}, exit_head, {0x3A, 0x7F, 0xFF, 0xFF, 0xFF}}),
       "Exit(-2147483648)"},
  };
}

// A failing row is printed by its name rather than by the whole message.
void PrintTo(const WorkedFrame& w, std::ostream* os) { *os << w.name; }

class WorkedFrames : public ::testing::TestWithParam<WorkedFrame> {};

TEST_P(WorkedFrames, EncodeGivesThePayloadBytes) {
  const auto& w = GetParam();
  // Drops the four-byte length head, because protocol_to_cbor yields only the payload.
  const Bytes payload(w.frame.begin() + 4, w.frame.end());
  EXPECT_EQ(protocol_to_cbor(w.message).to_vector(), payload);
  EXPECT_EQ(protocol_cbor_size(w.message), payload.size());
  // A byte already in the vector checks that append_protocol_cbor appends after existing contents
  // instead of replacing them.
  Bytes appended = {0xEE};
  append_protocol_cbor(appended, w.message);
  EXPECT_EQ(appended, concat({{0xEE}, payload}));
}

TEST_P(WorkedFrames, DecodeGivesTheMessage) {
  const auto& w = GetParam();
  const Bytes payload(w.frame.begin() + 4, w.frame.end());
  const auto decoded = protocol_from_cbor(payload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, w.message);
}

TEST_P(WorkedFrames, EveryCodecPath) {
  const auto& w = GetParam();
  const Bytes payload(w.frame.begin() + 4, w.frame.end());
  // Each supported path must write the same bytes and decode to the same message; paths this
  // processor lacks are not listed, so they are not run here.
  for (CodecPath path : supported_codec_paths()) {
    EXPECT_EQ(protocol_to_cbor(w.message, path).to_vector(), payload) << codec_path_name(path);
    const auto decoded = protocol_from_cbor(payload, path);
    ASSERT_TRUE(decoded.has_value()) << codec_path_name(path) << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, w.message) << codec_path_name(path);
  }
}

TEST_P(WorkedFrames, LogForm) {
  const auto& w = GetParam();
  EXPECT_EQ(log_form(w.message), w.log);
}

// Each instance is named after its row's name, which gtest requires to hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WorkedFrames, ::testing::ValuesIn(worked_frames()),
                         [](const auto& info) { return info.param.name; });

TEST(LogForm, OptionalMessages) {
  EXPECT_EQ(log_form(std::optional<Protocol>{}), "None");
  EXPECT_EQ(log_form(std::optional<Protocol>{Stdout{{111, 107}}}), "Some(Stdout([111, 107]))");
}

TEST(LogForm, QuotesControlCharactersAndKeepsOthers) {
  // The text holds NUL, ESC, DEL and U+009F, which log_form escapes, beside é and €, which it
  // keeps. The NUL goes in through std::string(1, '\0') because inside the literal it would end
  // the const char* conversion.
  const Protocol m =
      Command{"a\"\\\n\t\r" + std::string(1, '\0') + "\x1b\x7f\xc2\x9f\xc3\xa9", "\xe2\x82\xac"};
  EXPECT_EQ(log_form(m), R"(Command("a\"\\\n\t\r\0\u{1b}\u{7f}\u{9f}é", Some("€")))");
}

// Every byte value in both encodings of a vector element, and texts of every head width.
TEST(RoundTrip, EveryByteAndTextLengthsAcrossHeadWidths) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Stdin's 256 values cover both element forms. 70000 bytes need a four-byte array count. 24
  // elements of value 23 need a one-byte count followed by one-byte elements.
  std::vector<Protocol> messages = {Stdin{all}, Stdout{Bytes(70000, 0xFF)}, Stderr{Bytes(24, 23)}};
  // Each length sits on one side of a CBOR head width: inline below 24, then one, two and four
  // argument bytes.
  for (std::size_t n : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u})
    messages.push_back(Command{std::string(n, 'x'), std::string(n, 'y')});
  // A negative code is written with argument -1 - code, so -24 and -25 straddle the inline limit
  // of 23, and -256 and -257 straddle the one-byte limit.
  for (std::int32_t code : {23, 24, 255, 256, 65535, 65536, -24, -25, -256, -257, 2147483647})
    messages.push_back(Exit{code});
  for (const auto& m : messages) {
    const auto decoded = protocol_from_cbor(protocol_to_cbor(m));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, m);
  }
}

// Elements written in every accepted way, mixed at random, so that the decoder's fast paths
// meet the slow forms at every place of their windows.
TEST(Decode, ByteVectorElementsInEveryFormAtEveryPlace) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 300;
    Bytes expected(n);
    // The count always takes two argument bytes (0x99), even when under 256, a longer form the
    // decoder must accept.
    Bytes payload = {0xA1,
                     0x66,
                     'S',
                     't',
                     'd',
                     'o',
                     'u',
                     't',
                     0x99,
                     static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n)};
    for (auto& b : expected) {
      // A third of the values fall below 24, where the inline one-byte form exists.
      b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 24 : rng() % 256);
      // Three in twelve elements take a longer form: a two-byte or four-byte argument holding the
      // value, or tag 0 (0xC0) before a one-byte argument. The rest take the shortest form.
      switch (rng() % 12) {
        case 0:
          payload.insert(payload.end(), {0x19, 0x00, b});
          break;
        case 1:
          payload.insert(payload.end(), {0xC0, 0x18, b});
          break;
        case 2:
          payload.insert(payload.end(), {0x1A, 0x00, 0x00, 0x00, b});
          break;
        default:
          if (b >= 24) payload.push_back(0x18);
          payload.push_back(b);
      }
    }
    const auto decoded = protocol_from_cbor(payload);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    ASSERT_EQ(*decoded, Protocol(Stdout{expected})) << "round " << round;
  }
}

TEST(RoundTrip, DecodedMessageOwnsItsBytes) {
  Bytes payload = protocol_to_cbor(Command{"id", "root"}).to_vector();
  auto decoded = protocol_from_cbor(payload);
  // Zeroing the input after decoding shows that the decoded strings hold their own copies, not
  // views into the payload.
  std::fill(payload.begin(), payload.end(), 0);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, Protocol(Command{"id", "root"}));
}

TEST(SharedBytes, CopiesShareOneBuffer) {
  const SharedBytes a = protocol_to_cbor(Exit{1});
  // A copy keeps the same data pointer, while equality compares contents: Exit{1} and Exit{2}
  // differ in their last byte.
  const SharedBytes b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == protocol_to_cbor(Exit{2}));
}

}  // namespace
}  // namespace quillfen::protocol::test
