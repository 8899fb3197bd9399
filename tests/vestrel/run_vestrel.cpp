#include "run_vestrel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace vestrel_test {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Reads both pipes to their end without letting either fill up and stall the child.
void drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

bool is_simkernel_variable(const char* entry) {
  return std::strncmp(entry, "LD_PRELOAD=", 11) == 0 || std::strncmp(entry, "SIMKERNEL_", 10) == 0;
}

/// JSON output is selected with -j and given up again with two -v (getopt rules: options end
/// at the first word that is not one, or after "--").
bool json_mode(const std::vector<std::string>& args) {
  bool json = false;
  int verbose = 0;
  for (const std::string& word : args) {
    if (word == "--" || word.size() < 2 || word[0] != '-') break;
    for (char c : word.substr(1)) {
      if (c == 'j') json = true;
      if (c == 'v') ++verbose;
    }
  }
  return json && verbose < 2;
}

}  // namespace

Outcome run_vestrel(const std::vector<std::string>& args, const std::string& scenario) {
  char dir_template[] = "/tmp/vestrel_test.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return {};
  }
  const std::filesystem::path scenario_path = std::filesystem::path(dir) / "scenario";
  const std::filesystem::path log_path = std::filesystem::path(dir) / "log";
  std::ofstream(scenario_path) << scenario;

  std::vector<std::string> env_text = {std::string("LD_PRELOAD=") + SIMKERNEL_PATH,
                                       "SIMKERNEL_PF_SCENARIO=" + scenario_path.string(),
                                       "SIMKERNEL_PF_LOG=" + log_path.string()};
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!is_simkernel_variable(*entry)) envp.push_back(*entry);
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {"vestrel"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  Outcome outcome;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  const int spawn_error =
      posix_spawn(&pid, VESTREL_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "posix_spawn " << VESTREL_PATH << ": " << std::strerror(spawn_error);
    return outcome;
  }
  drain(out_pipe[0], err_pipe[0], &outcome.out, &outcome.err);
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.log = read_file(log_path);
  std::filesystem::remove_all(dir);
  return outcome;
}

void check_case(const Case& c) {
  const Outcome got = run_vestrel(c.args, c.scenario);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.status, c.status);
  if (c.log) {
    EXPECT_EQ(got.log, *c.log);
  }
  if (json_mode(c.args) && got.status == 0) {
    EXPECT_TRUE(nlohmann::json::accept(got.out)) << "not JSON:\n" << got.out;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

TEST_P(VestrelRun, GivesExpectedOutputAndStatus) { check_case(GetParam()); }

}  // namespace vestrel_test
