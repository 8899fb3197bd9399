/*
 * Builds the SSH test scene and parses the client's output. SetUp skips without a ready sshd, then
 * makes an ed25519 key, installs it in the home, authorizes it on sshd, records sshd's host key in
 * known_hosts and finally starts the server. run and run_jump start the client with that home and
 * wait for it; the free functions pick lines out of captured text.
 */
#include "jump_host.hpp"

#include <sstream>

namespace quillfen::ssh::test {

void JumpHost::SetUp() {
  if (!sshd_.ready()) GTEST_SKIP() << "no sshd for the jump host: " << sshd_.failure();
  ed25519_ = make_key("ed25519", "ed25519");
  home_.install_key("id_ed25519", ed25519_);
  sshd_.authorize({ed25519_.public_line});
  home_.write_known_hosts(sshd_.known_hosts_line() + "\n");
  server_.emplace(unix_url());
  ASSERT_TRUE(server_->ready());
}

SshKeyPair JumpHost::make_key(const std::string& name, const std::string& type,
                              const std::string& passphrase, bool pem) {
  auto key = common::test::make_ssh_key(keys_.file(name), type, passphrase, pem);
  if (!key) ADD_FAILURE() << "ssh-keygen could not make " << name;
  // A key that could not be made gives an empty pair after a non-fatal failure, so the test goes
  // on running.
  return key.value_or(SshKeyPair{});
}

ClientResult JumpHost::run(std::vector<std::string> args, ClientOptions options) {
  options.env.push_back(home_.env());
  ClientProcess client(files_, args, std::move(options));
  return client.wait();
}

ClientResult JumpHost::run_jump(std::vector<std::string> args, ClientOptions options) {
  // -J and its value go before the caller's arguments: {url, cmd} becomes {"-J", jump, url, cmd}.
  args.insert(args.begin(), {"-J", sshd_.jump()});
  return run(std::move(args), std::move(options));
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> report_chain(const std::string& err) {
  std::vector<std::string> chain;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Skips an escape sequence up to and including its final 'm', so colour codes never reach
      // plain.
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      plain.push_back(line[i]);
    }
    const auto first = plain.find_first_not_of(' ');
    const auto colon = plain.find(": ");
    if (first == std::string::npos || colon == std::string::npos || colon == first) continue;
    // Only numbered lines count: digits from the first non-space up to ": ", so "  1: Unknown
    // server key" gives "Unknown server key".
    if (plain.find_first_not_of("0123456789", first) != colon) continue;
    chain.push_back(plain.substr(colon + 2));
  }
  return chain;
}

std::vector<std::string> key_events(const std::string& out) {
  std::vector<std::string> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const char* event :
         {"DEBUG Trying key: ", "DEBUG Failed to load key: ", "ERROR No keys left to try"}) {
      const auto at = line.find(event);
      // Keeps the line from the marker on, dropping what comes before it.
      if (at != std::string::npos) events.push_back(line.substr(at));
    }
  }
  return events;
}

}  // namespace quillfen::ssh::test
