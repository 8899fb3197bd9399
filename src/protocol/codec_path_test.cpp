// The vector byte-vector paths held against the scalar one: the same bytes written, the same
// message or the same error text for every payload, wherever the run of one- and two-byte
// elements stops.

#include "protocol/codec_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillfen::protocol::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// A decoding result as one comparable line: the message's log form or the error text.
std::string outcome(const Expected<Protocol, DecodeError>& decoded) {
  return decoded ? "OK " + log_form(*decoded) : "ERR " + decoded.error().text;
}

/// Bytes drawn from `kind`: 0 uniform, 1 mostly 24 and small values (long runs of the marker
/// byte 18, whose alternation the decoder must follow), 2 text-like, 3 one value repeated.
Bytes random_bytes(std::mt19937& rng, std::size_t n, int kind) {
  Bytes out(n);
  const auto one = static_cast<std::uint8_t>(rng());
  for (auto& b : out) {
    switch (kind) {
      case 0:
        b = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 26 : 24);
        break;
      case 2:
        b = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % 24 : 32 + rng() % 95);
        break;
      default:
        b = one;
    }
  }
  return out;
}

/// The payload head of a Stdout whose array announces `count` elements.
Bytes stdout_head(std::size_t count) {
  Bytes out = {0xA1, 0x66, 'S', 't', 'd', 'o', 'u', 't'};
  if (count < 24) {
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
  } else if (count < 256) {
    out.insert(out.end(), {0x98, static_cast<std::uint8_t>(count)});
  } else {
    out.insert(out.end(),
               {0x99, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
  }
  return out;
}

/// One element in its one- or two-byte form; sometimes a small value in the two-byte form,
/// which the decoder accepts too.
void put_small_element(Bytes& out, std::uint8_t b, std::mt19937& rng) {
  if (b >= 24 || rng() % 16 == 0) out.push_back(0x18);
  out.push_back(b);
}

class VectorAgainstScalar : public ::testing::TestWithParam<CodecPath> {
 protected:
  void SetUp() override {
    const auto supported = supported_codec_paths();
    if (std::find(supported.begin(), supported.end(), GetParam()) == supported.end())
      GTEST_SKIP() << "this processor has no " << codec_path_name(GetParam());
  }
};

TEST_P(VectorAgainstScalar, RoundTripsOfEveryLength) {
  std::mt19937 rng(15);
  for (std::size_t n = 0; n <= 2100; ++n) {
    const Protocol message = Stdout{random_bytes(rng, n, static_cast<int>(n % 4))};
    const SharedBytes scalar = protocol_to_cbor(message, CodecPath::scalar);
    const SharedBytes vector = protocol_to_cbor(message, GetParam());
    ASSERT_EQ(vector.to_vector(), scalar.to_vector()) << "length " << n;
    ASSERT_EQ(vector.size(), protocol_cbor_size(message)) << "length " << n;
    const auto decoded = protocol_from_cbor(vector, GetParam());
    ASSERT_TRUE(decoded.has_value()) << "length " << n << ": " << decoded.error().text;
    ASSERT_EQ(*decoded, message) << "length " << n;
  }
}

/// What stands in place of one element: a form the fast loops do not take, or the end.
struct Stop {
  std::string name;
  Bytes element;          // replaces the element; empty: the payload ends there
  bool cut_after_marker;  // the payload ends after a marker byte 18 of a two-byte element
};

std::vector<Stop> stops() {
  return {
      {"two_byte_argument", {0x19, 0x00, 0xC8}, false},
      {"eight_byte_argument", {0x1B, 0, 0, 0, 0, 0, 0, 0, 0x2A}, false},
      {"tagged", {0xC0, 0x18, 0x18}, false},
      {"above_255", {0x19, 0x01, 0x00}, false},
      {"negative", {0x20}, false},
      {"null", {0xF6}, false},
      {"text", {0x61, 0x41}, false},
      {"nested_array", {0x80}, false},
      {"break", {0xFF}, false},
      {"reserved_head", {0x1C}, false},
      {"end_of_payload", {}, false},
      {"end_after_marker", {}, true},
  };
}

TEST_P(VectorAgainstScalar, StopAtEveryElement) {
  std::mt19937 rng(101);
  std::size_t decoded_count = 0;
  for (std::size_t n : {1u, 2u, 7u, 8u, 9u, 31u, 33u, 63u, 64u, 65u, 100u, 129u, 200u, 1024u}) {
    for (const Stop& stop : stops()) {
      for (std::size_t at = 0; at < n; ++at) {
        const Bytes values = random_bytes(rng, n, static_cast<int>(at % 3));
        Bytes payload = stdout_head(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (i != at) {
            put_small_element(payload, values[i], rng);
            continue;
          }
          if (stop.cut_after_marker) payload.push_back(0x18);
          if (stop.element.empty()) break;
          payload.insert(payload.end(), stop.element.begin(), stop.element.end());
        }
        const std::string scalar = outcome(protocol_from_cbor(payload, CodecPath::scalar));
        ASSERT_EQ(outcome(protocol_from_cbor(payload, GetParam())), scalar)
            << stop.name << ", " << n << " elements, stop at " << at;
        decoded_count += scalar.starts_with("OK ");
      }
    }
  }
  // The table holds both kinds: forms that decode and forms that fail.
  EXPECT_GT(decoded_count, 0u);
}

TEST_P(VectorAgainstScalar, ElementsInEveryFormMixedAtRandom) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 400;
    const Bytes values = random_bytes(rng, n, round % 3);
    Bytes payload = stdout_head(n);
    for (std::uint8_t b : values) {
      switch (rng() % 40) {
        case 0:
          payload.insert(payload.end(), {0x19, 0x00, b});
          break;
        case 1:
          payload.insert(payload.end(), {0xC1, 0x18, b});
          break;
        default:
          put_small_element(payload, b, rng);
      }
    }
    // Sometimes cut short or spoilt by one byte, so that errors meet every window place too.
    if (round % 4 == 1)
      payload.resize(payload.size() - 1 - rng() % std::min<std::size_t>(payload.size() - 1, 20));
    if (round % 4 == 2 && payload.size() > 12) payload[11 + rng() % (payload.size() - 11)] = 0xF7;
    if (round % 4 == 3) payload.push_back(0x00);
    ASSERT_EQ(outcome(protocol_from_cbor(payload, GetParam())),
              outcome(protocol_from_cbor(payload, CodecPath::scalar)))
        << "round " << round;
  }
}

// Counts that the payload cannot hold, and an indefinite array, around the fast loops.
TEST_P(VectorAgainstScalar, CountsAndIndefiniteArrays) {
  std::mt19937 rng(3);
  for (std::size_t n : {0u, 5u, 64u, 70u, 1000u}) {
    const Bytes values = random_bytes(rng, n, 1);
    Bytes elements;
    for (std::uint8_t b : values) put_small_element(elements, b, rng);
    std::vector<Bytes> payloads;
    for (std::size_t announced : {n + 1, n + 64, std::size_t{65535}}) {
      Bytes p = stdout_head(announced);
      p.insert(p.end(), elements.begin(), elements.end());
      payloads.push_back(p);
    }
    Bytes huge = {0xA1, 0x66, 'S',  't',  'd',  'o',  'u',  't', 0x9B,
                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    huge.insert(huge.end(), elements.begin(), elements.end());
    payloads.push_back(huge);
    Bytes indefinite = {0xA1, 0x66, 'S', 't', 'd', 'o', 'u', 't', 0x9F};
    indefinite.insert(indefinite.end(), elements.begin(), elements.end());
    payloads.push_back(indefinite);
    indefinite.push_back(0xFF);
    payloads.push_back(indefinite);
    for (const Bytes& p : payloads)
      ASSERT_EQ(outcome(protocol_from_cbor(p, GetParam())),
                outcome(protocol_from_cbor(p, CodecPath::scalar)))
          << n << " elements, payload of " << p.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorAgainstScalar,
                         ::testing::Values(CodecPath::ssse3, CodecPath::avx2),
                         [](const auto& info) { return std::string(codec_path_name(info.param)); });

TEST(CodecPaths, ScalarFirstAndTheDefaultIsTheFastest) {
  const auto paths = supported_codec_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), CodecPath::scalar);
  EXPECT_EQ(fastest_codec_path(), paths.back());
}

#if defined(__x86_64__)
// A build or dispatch fault that left the vector paths out would pass every comparison above
// by skipping it; on a processor that has the instructions they must be there.
TEST(CodecPaths, VectorPathsRunWhereTheProcessorHasThem) {
  const auto paths = supported_codec_paths();
  const auto has = [&](CodecPath p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  };
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt")) {
    EXPECT_TRUE(has(CodecPath::ssse3));
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
    EXPECT_TRUE(has(CodecPath::avx2));
  }
}
#endif

}  // namespace
}  // namespace quillfen::protocol::test
