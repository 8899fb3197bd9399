// Round trips of the client through a real server on a Unix socket: `true` and 256 MiB through
// cat, each beside the same command run by sh directly, in one run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

// Passed to posix_spawn so that every child gets this process's environment.
extern char** environ;

namespace {

// 256 << 20 = 268435456 bytes. Setup writes the input as whole 1 MiB blocks, so the file only
// matches this count while it stays a multiple of 1 MiB.
constexpr std::size_t cat_bytes = 256u << 20;

// Runs a program with standard input from `in` and output to /dev/null; returns its status.
int run(std::vector<std::string> args, const std::string& in = "/dev/null",
        const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // The child's output file is created or truncated with mode 0600. Its standard error is
  // inherited.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // The pointers aim into `args`, which is held by value, so they stay valid until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] must be a full path.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn gives -1, the same as a child killed by a signal, so callers only see that the
  // status is nonzero.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One server and one input file for the whole run.
struct Setup {
  Setup() {
    char name[] = "/tmp/quillfen-bench-client-XXXXXX";
    dir = ::mkdtemp(name);
    socket = dir + "/server.sock";
    input = dir + "/input";
    std::vector<char> block(1 << 20);
    // Byte i is the low 8 bits of i*131+7: i=0 gives 7, i=1 gives 138 and i=2 gives 13 (269 -
    // 256).
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream file(input, std::ios::binary);
    for (std::size_t i = 0; i < cat_bytes / block.size(); ++i)
      file.write(block.data(), block.size());
    file.close();

    const std::string log = dir + "/server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the server's standard output goes to the log. Its standard error stays on this
    // process's.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{QUILLFEN_SERVER_PATH, "-l", "0", "unix://" + socket};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once a client gets through.
    for (int i = 0; i < 1000 && run(client({"true"})) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Setup() {
    ::kill(server, SIGINT);
    ::waitpid(server, nullptr, 0);
    std::remove(input.c_str());
    std::remove(socket.c_str());
    std::remove((dir + "/server.log").c_str());
    ::rmdir(dir.c_str());
  }
  std::vector<std::string> client(std::vector<std::string> words) const {
    // Builds a client command line: the socket URL first, then the command words.
    std::vector<std::string> args{QUILLFEN_CLIENT_PATH, "unix://" + socket};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }
  std::string dir, socket, input;
  pid_t server = -1;
};

Setup& setup() {
  // Built once on first use and shared by every benchmark for the whole run.
  static Setup s;
  return s;
}

void BM_ClientTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (run(setup().client({"true"})) != 0) state.SkipWithError("client failed");
  }
}

void BM_ShTrue(benchmark::State& state) {
  for (auto _ : state) {
    // The baseline is the same command run by sh with the same input and output. The difference
    // from BM_ClientTrue is what the client and server add.
    if (run({"/bin/sh", "-c", "true"}) != 0) state.SkipWithError("sh failed");
  }
}

void BM_ClientCat256MiB(benchmark::State& state) {
  for (auto _ : state) {
    // The client's standard input is the 256 MiB file, so the server's cat gets all of it.
    if (run(setup().client({"cat"}), setup().input) != 0) state.SkipWithError("client failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_bytes));
}

void BM_ShCat256MiB(benchmark::State& state) {
  for (auto _ : state) {
    if (run({"/bin/sh", "-c", "cat"}, setup().input) != 0) state.SkipWithError("sh failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_bytes));
}

// Real time is used because the work happens in child processes, whose time this process's CPU
// clock would miss. The true rows run for at least 2 seconds each, and the cat rows run once.
BENCHMARK(BM_ClientTrue)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ShTrue)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ClientCat256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ShCat256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
