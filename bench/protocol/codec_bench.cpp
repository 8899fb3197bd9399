// Speed of the command protocol: encoding and decoding a 1024-byte Stdout on every byte-vector
// path of this processor beside a plain copy of the same bytes, and frames per second through a
// socketpair. Each benchmark also reports the heap allocations per message.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <random>

#include "alloc_count.hpp"
#include "protocol/cbor.hpp"
#include "protocol/codec_path.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/message_stream.hpp"

namespace {

using namespace quillfen::protocol;
using Bytes = std::vector<std::uint8_t>;

/// Terminal output: bytes of every value, about a tenth of them below 24 as in text.
Bytes sample_bytes(std::size_t n) {
  std::mt19937 rng(42);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 10 == 0 ? rng() % 24 : rng() % 256);
  return out;
}

/// Output of random bytes, as from /dev/urandom: about 9 in 10 take two bytes encoded.
Bytes random_bytes(std::size_t n) {
  std::mt19937 rng(1015);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

/// Argument 0: 1024 bytes 41 (the worked frame, text-like); 1: the mixed bytes above;
/// 2: random bytes.
const Protocol samples[] = {Stdout{Bytes(1024, 0x41)}, Stdout{sample_bytes(1024)},
                            Stdout{random_bytes(1024)}};
const char* const sample_names[] = {"text", "mixed", "random"};
const Protocol& message = samples[1];

void report(benchmark::State& state, std::size_t bytes_per_message, std::size_t allocs_before) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_message));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocation_count() - allocs_before) /
                         static_cast<double>(state.iterations()));
}

void BM_CopyBaseline(benchmark::State& state) {
  const Protocol& message = samples[state.range(0)];
  const Bytes& source = std::get<Stdout>(message).data;
  const std::size_t before = allocation_count();
  for (auto _ : state) {
    Bytes copy(source.begin(), source.end());
    benchmark::DoNotOptimize(copy.data());
  }
  report(state, source.size(), before);
}
BENCHMARK(BM_CopyBaseline)->Arg(0)->Arg(1)->Arg(2);

// Registered in main once per sample and per byte-vector path of this processor.
void BM_EncodeStdout1024(benchmark::State& state, const Protocol& message, CodecPath path) {
  const std::size_t size = protocol_cbor_size(message);
  const std::size_t before = allocation_count();
  for (auto _ : state) {
    SharedBytes encoded = protocol_to_cbor(message, path);
    benchmark::DoNotOptimize(encoded.data());
  }
  report(state, size, before);
}

// The writer's path: encoded straight into the reused send buffer.
void BM_EncodeIntoSendBuffer(benchmark::State& state) {
  const Protocol& message = samples[state.range(0)];
  WriterCore writer;
  const std::size_t size = protocol_cbor_size(message);
  const std::size_t before = allocation_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer.append(message).has_value());
    writer.consume(writer.pending().size());
  }
  report(state, size, before);
}
BENCHMARK(BM_EncodeIntoSendBuffer)->Arg(0)->Arg(1)->Arg(2);

void BM_DecodeStdout1024(benchmark::State& state, const Protocol& message, CodecPath path) {
  const SharedBytes payload = protocol_to_cbor(message);
  const std::size_t before = allocation_count();
  for (auto _ : state) {
    auto decoded = protocol_from_cbor(payload, path);
    benchmark::DoNotOptimize(decoded.has_value());
  }
  report(state, payload.size(), before);
}

// Frames per second through a socketpair: one writer and one reader coroutine on one thread,
// each message sent and flushed on its own.
void BM_SocketpairFrames(benchmark::State& state) {
  using Socket = boost::asio::local::stream_protocol::socket;
  constexpr int batch = 1000;
  boost::asio::io_context io;
  Socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  MessageWriter<Socket> writer(a);
  MessageReader<Socket> reader(b);
  const std::size_t before = allocation_count();
  for (auto _ : state) {
    int received = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < batch; ++i)
            if (!(co_await writer.send_message(message))) std::abort();
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (; received < batch; ++received)
            if (!(co_await reader.next_message()).is_message()) std::abort();
        },
        boost::asio::detached);
    io.run();
    io.restart();
    benchmark::DoNotOptimize(received);
  }
  const std::size_t size = 4 + protocol_cbor_size(message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocation_count() - before) /
                         static_cast<double>(state.iterations() * batch));
}
BENCHMARK(BM_SocketpairFrames)->Unit(benchmark::kMillisecond);

void register_path_benchmarks() {
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    for (CodecPath path : supported_codec_paths()) {
      const std::string suffix =
          std::string("/") + sample_names[i] + "/" + std::string(codec_path_name(path));
      benchmark::RegisterBenchmark(("BM_EncodeStdout1024" + suffix).c_str(), BM_EncodeStdout1024,
                                   samples[i], path);
      benchmark::RegisterBenchmark(("BM_DecodeStdout1024" + suffix).c_str(), BM_DecodeStdout1024,
                                   samples[i], path);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_path_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
