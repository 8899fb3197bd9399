// The logger's cost with the level off (the check before any formatting) and on, and the
// cost of parsing a socket URL.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/log.hpp"
#include "support/url.hpp"

namespace {

using quillfen::support::Url;
namespace log = quillfen::support::log;

const Url sample_url = *Url::parse("tcp://user:pw@host.example:7000/p?q#f");

void BM_EventLevelOff(benchmark::State& state) {
  log::Logger logger({log::Level::info, true, -1});
  const std::string command = "ls -l /tmp";
  const std::optional<std::string> user = "root";
  for (auto _ : state)
    logger.event(
        log::Level::debug, "read data from stdin",
        {{"thread_id", 7}, {"command", command}, {"user", user}, {"parsed_url", sample_url}});
}
BENCHMARK(BM_EventLevelOff);

void BM_ProcessWideEventLevelOff(benchmark::State& state) {
  // No logger installed: the same check as for a level that is off.
  for (auto _ : state) log::trace("stdin", {{"data", 1024}});
}
BENCHMARK(BM_ProcessWideEventLevelOff);

void BM_EventWrittenToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::Logger logger({log::Level::info, true, fd});
  const std::string command = "ls -l /tmp";
  for (auto _ : state)
    logger.event(log::Level::info, "Received command", {{"thread_id", 7}, {"command", command}});
  ::close(fd);
}
BENCHMARK(BM_EventWrittenToDevNull);

void BM_ParseSocketUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("tcp://user:pw@host.example:7000/p?q#f");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseSocketUrl);

}  // namespace
