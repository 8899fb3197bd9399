/*
 * Tests the I/O-free framing pieces by driving them the way a stream would. Bytes go into a
 * ReceiveBuffer through prepare() and commit(), ProtocolCodec splits frames off it, and WriterCore
 * encodes messages into its pending bytes. The checks cover the frame-length limit on both sides
 * and what stays in the buffer after each outcome. They also cover the buffer's moves and growth,
 * and byte-for-byte agreement between owned and borrowed messages.
 */
#include "protocol/frame_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "protocol/cbor.hpp"

namespace quillfen::protocol::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes in as many prepare/commit rounds as the free space requires, each round taking
// at most what prepare() offered, so the buffer's own moving and growing are exercised.
void put(ReceiveBuffer& buffer, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto space = buffer.prepare(1);
    const std::size_t n = std::min(space.size(), bytes.size() - done);
    std::memcpy(space.data(), bytes.data() + done, n);
    buffer.commit(n);
    done += n;
  }
}

// The 4-byte big-endian length field; for example the limit 8,388,608 becomes 00 80 00 00.
Bytes head(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(ProtocolCodec, HeadAtTheLimitReservesThePayloadAtOnce) {
  ReceiveBuffer buffer;
  ProtocolCodec codec;
  put(buffer, head(ProtocolCodec::max_frame_length));
  // A head at the limit is consumed at once and its length remembered as awaited_payload, and the
  // buffer grows to hold the whole payload.
  EXPECT_EQ(codec.decode(buffer).outcome, ProtocolCodec::Outcome::need_more);
  EXPECT_EQ(codec.awaited_payload(), ProtocolCodec::max_frame_length);
  EXPECT_GE(buffer.capacity(), ProtocolCodec::max_frame_length);
  EXPECT_TRUE(buffer.empty());
  // At the end of input the consumed head is gone: no bytes remain.
  EXPECT_EQ(codec.decode_eof(buffer).outcome, ProtocolCodec::Outcome::need_more);
}

TEST(ProtocolCodec, HeadAboveTheLimitStaysInTheBuffer) {
  ReceiveBuffer buffer;
  ProtocolCodec codec;
  // One above the limit: refused, with the 4 head bytes left unconsumed and no growth of the
  // buffer.
  put(buffer, head(ProtocolCodec::max_frame_length + 1));
  EXPECT_EQ(codec.decode(buffer).outcome, ProtocolCodec::Outcome::frame_too_big);
  EXPECT_EQ(buffer.size(), 4u);
  EXPECT_EQ(buffer.capacity(), ReceiveBuffer::initial_capacity);
}

TEST(ProtocolCodec, PayloadIsSplitOffAndTheRestKept) {
  ReceiveBuffer buffer;
  ProtocolCodec codec;
  // A head of 2, the payload AA BB, then three bytes that are not yet a whole head.
  put(buffer, {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0});
  const auto frame = codec.decode(buffer);
  ASSERT_EQ(frame.outcome, ProtocolCodec::Outcome::frame);
  EXPECT_EQ(Bytes(frame.payload.begin(), frame.payload.end()), (Bytes{0xAA, 0xBB}));
  // Three bytes are fewer than the 4 of a head, so more are needed.
  EXPECT_EQ(codec.decode(buffer).outcome, ProtocolCodec::Outcome::need_more);
  // At the end of input those three bytes are a partial frame.
  EXPECT_EQ(codec.decode_eof(buffer).outcome, ProtocolCodec::Outcome::bytes_remaining);
}

// Frames that straddle the end of the buffer many times over: the buffer moves or grows but
// never loses or reorders a byte.
TEST(ReceiveBuffer, KeepsBytesAcrossMovesAndGrowth) {
  // A capacity of 16 holds barely a head and a few payload bytes, so most frames force a move or
  // growth.
  ReceiveBuffer buffer(16);
  ProtocolCodec codec;
  Bytes stream;
  std::vector<Bytes> payloads;
  // Payload sizes 0, 7, 14 and so on up to 196; the first is an empty payload.
  for (std::uint32_t n = 0; n < 200; n += 7) {
    Bytes p(n);
    // The pattern depends on both the position and the size, so a lost or reordered byte changes
    // some payload.
    for (std::uint32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + n);
    payloads.push_back(p);
    const Bytes h = head(n);
    stream.insert(stream.end(), h.begin(), h.end());
    stream.insert(stream.end(), p.begin(), p.end());
  }
  std::vector<Bytes> seen;
  for (std::size_t at = 0; at < stream.size();) {
    auto space = buffer.prepare(1);
    // At most 5 bytes per commit, so heads and payloads straddle commits.
    const std::size_t n = std::min<std::size_t>({space.size(), 5, stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    buffer.commit(n);
    at += n;
    // Every complete frame is copied out right away, since its payload span is only valid until
    // the buffer next changes.
    for (auto f = codec.decode(buffer); f.outcome == ProtocolCodec::Outcome::frame;
         f = codec.decode(buffer))
      seen.emplace_back(f.payload.begin(), f.payload.end());
  }
  EXPECT_EQ(seen, payloads);
}

// An 8-byte Stdout head, the array head of 5 bytes and one byte for each small element.
Stdout stdout_with_payload_size(std::size_t payload) { return Stdout{Bytes(payload - 13, 0x01)}; }

TEST(WriterCore, PayloadAtTheLimitIsAppendedOneMoreIsRefused) {
  WriterCore writer;
  const Stdout at_limit = stdout_with_payload_size(ProtocolCodec::max_frame_length);
  // The helper's 13 bytes of overhead are checked first, so the limit test below really is at the
  // limit.
  ASSERT_EQ(protocol_cbor_size(at_limit), ProtocolCodec::max_frame_length);
  ASSERT_TRUE(writer.append(at_limit).has_value());
  // The 4-byte head plus the payload.
  EXPECT_EQ(writer.pending().size(), 4 + ProtocolCodec::max_frame_length);
  // Emptied, so the refused append below can be checked against an empty queue.
  writer.consume(writer.pending().size());

  const auto refused = writer.append(stdout_with_payload_size(ProtocolCodec::max_frame_length + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "frame size too big");
  // A refused message appends nothing, not even its head.
  EXPECT_TRUE(writer.pending().empty());
}

// Borrowed bytes go on the wire exactly as a message that owns them, frame head included,
// for every kind and every width of element; and the limit is the same.
TEST(WriterCore, BorrowedBytesEncodeAsTheOwnedMessage) {
  // Element values 0, 23, 24 and 255 sit on both sides of the points where CBOR's integer encoding
  // widens.
  std::vector<Bytes> payloads = {{}, {0}, {23}, {24}, {0xff}, {18, 18, 24, 1}};
  Bytes mixed(1024);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 37);
  payloads.push_back(mixed);
  // 70000 elements need a wider array length than any smaller payload here.
  payloads.push_back(Bytes(70000, 200));
  for (const auto& payload : payloads) {
    WriterCore owned, borrowed;
    ASSERT_TRUE(owned.append(Stdin{payload}).has_value());
    ASSERT_TRUE(owned.append(Stdout{payload}).has_value());
    ASSERT_TRUE(owned.append(Stderr{payload}).has_value());
    ASSERT_TRUE(borrowed.append(Borrowed<Stdin>{payload}).has_value());
    ASSERT_TRUE(borrowed.append(Borrowed<Stdout>{payload}).has_value());
    ASSERT_TRUE(borrowed.append(Borrowed<Stderr>{payload}).has_value());
    EXPECT_TRUE(std::ranges::equal(owned.pending(), borrowed.pending()))
        << "payload of " << payload.size() << " bytes";
  }
  // 8,388,608 bytes of payload hold a vector of 8,388,595 small bytes and no more.
  WriterCore writer;
  // 8,388,595 + 13 = 8,388,608, exactly the limit; one element more is refused.
  EXPECT_TRUE(writer.append(Borrowed<Stdout>{Bytes(8'388'595, 7)}).has_value());
  EXPECT_FALSE(writer.append(Borrowed<Stdout>{Bytes(8'388'596, 7)}).has_value());
}

}  // namespace
}  // namespace quillfen::protocol::test
