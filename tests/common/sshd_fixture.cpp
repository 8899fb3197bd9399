/*
 * Runs a real OpenSSH server for tests, and makes SSH keys with ssh-keygen. The constructor checks
 * for root, makes /run/sshd and three host key pairs, and empties authorized_keys. It then calls
 * start() until sshd is running. start() writes a fresh sshd_config and log, launches sshd in the
 * foreground, and polls the log until sshd reports that it is listening. failure_ holds the reason
 * for the latest failed step and is cleared when a start succeeds. log() and
 * received_disconnects() read the same -E log file that start() watches.
 */
#include "sshd_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files.hpp"
#include "process.hpp"

namespace quillfen::common::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* sshd_path = "/usr/sbin/sshd";
constexpr const char* keygen_path = "/usr/bin/ssh-keygen";
// The failure message in start() repeats this limit as "20 s", so the two must change together.
constexpr auto start_limit = std::chrono::seconds(20);
// A stock sshd's host keys, in the order of its default HostKey lines.
constexpr const char* host_key_types[] = {"rsa", "ecdsa", "ed25519"};

// The inner scope closes the stream, so the text is written before the mode is set. Errors from
// open, write and chmod are not reported. Files are private by default; authorized_keys passes
// 0644.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// With no newline, find gives npos and substr(0, npos) returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

/// Whether `argv` ran to its end with status 0.
bool ran_cleanly(const std::vector<std::string>& argv) {
  Command command{argv};
  command.error = Output::with_output();
  const Finished done = run(command);
  // A timed-out run counts as unclean even if a status was read.
  return !done.timed_out && done.status() == 0;
}

// A port nothing listens on right now; sshd may still lose it to another test, and then the
// start is tried again with another.
std::uint16_t free_port(const std::string& address) {
  // Binding to port 0 makes the kernel pick a free port, and getsockname reads it back. The socket
  // is closed before returning so sshd can bind the port. A result of 0 means some step failed,
  // and start() reports that.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  socklen_t length = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::optional<SshKeyPair> make_ssh_key(const std::string& path, const std::string& type,
                                       const std::string& passphrase, bool pem) {
  // Any old pair is removed first so ssh-keygen writes to empty paths. Removal errors, such as a
  // missing file, are ignored.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(path + ".pub", ignored);
  std::vector<std::string> argv{keygen_path,     "-q", "-t", type, "-N", passphrase, "-C",
                                "quillfen-test", "-f", path};
  // Only rsa gets an explicit size; other types keep ssh-keygen's default.
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  if (!ran_cleanly(argv)) return std::nullopt;
  return SshKeyPair{path, first_line(read_text_file(path + ".pub"))};
}

// Cuts at the second space. For example, "ssh-ed25519 AAAA quillfen-test" gives "ssh-ed25519
// AAAA". A line with no space, or with only one space, comes back whole.
std::string key_of(const std::string& public_line) {
  const auto first = public_line.find(' ');
  if (first == std::string::npos) return public_line;
  return public_line.substr(0, public_line.find(' ', first + 1));
}

bool hash_known_hosts(const std::string& path) {
  // ssh-keygen -H leaves the old content in path.old; that file is removed whether or not hashing
  // succeeded.
  const bool hashed = ran_cleanly({keygen_path, "-q", "-H", "-f", path});
  std::error_code ignored;
  std::filesystem::remove(path + ".old", ignored);
  return hashed;
}

SshdFixture::SshdFixture(Options options) : options_(std::move(options)), dir_("quillfen-sshd") {
  // Each early return leaves sshd_ empty, so ready() is false and failure() gives the reason.
  if (::geteuid() != 0) {
    failure_ = "the test sshd runs as root";
    return;
  }
  // sshd's privilege separation needs its empty folder.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    failure_ = "cannot make /run/sshd";
    return;
  }
  for (const char* type : host_key_types) {
    if (!make_ssh_key(dir_.file(std::string("host_") + type), type)) {
      failure_ = std::string("ssh-keygen could not make an ") + type + " host key";
      return;
    }
  }
  host_key_ = host_key_of("ed25519");
  // Writes an empty authorized_keys, so the file named in the config exists before sshd starts and
  // no key can log in yet.
  authorize({});
  // At most five attempts. With port 0, each attempt picks a new free port, which helps when
  // another test took the previous one. With a fixed port, a failed start ends the loop, because a
  // retry would use the same port.
  for (int attempt = 0; attempt < 5 && !sshd_; ++attempt) {
    if (!start() && options_.port != 0) break;
  }
}

bool SshdFixture::start() {
  port_ = options_.port != 0 ? options_.port : free_port(options_.address);
  if (port_ == 0) {
    failure_ = "no free port on " + options_.address;
    return false;
  }
  const std::string config = dir_.file("sshd_config");
  std::string text = "ListenAddress " + options_.address + ":" + std::to_string(port_) + "\n";
  for (const char* type : host_key_types) {
    text += "HostKey " + dir_.file(std::string("host_") + type) + "\n";
  }
  text += "AuthorizedKeysFile " + dir_.file("authorized_keys") + "\n";
  // StrictModes no makes sshd skip its ownership and mode checks on the key files in the temporary
  // folder. PidFile none keeps sshd from writing a pid file.
  text +=
      "PidFile none\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "UseDNS no\n"
      "PrintMotd no\n"
      "AllowTcpForwarding yes\n"
      "AllowStreamLocalForwarding yes\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n";
  text += "LogLevel " + options_.log_level + "\n";
  if (options_.accept_ssh_rsa) text += "PubkeyAcceptedAlgorithms +ssh-rsa\n";
  write_text(config, text);

  const std::string log_path = dir_.file("sshd.log");
  // Truncating the log means the "Server listening on" search sees only this attempt's lines and
  // not those of an earlier failed start.
  write_text(log_path, "");
  // -D keeps sshd in the foreground, so the Child is the sshd process itself and can be stopped by
  // its pid. -E sends its log to log_path.
  Command command{{sshd_path, "-D", "-f", config, "-E", log_path}};
  command.output = Output::file(dir_.file("sshd.out"));
  command.error = Output::with_output();
  std::optional<Child> sshd;
  try {
    sshd.emplace(command);
  } catch (const std::runtime_error& e) {
    // A failure to launch becomes the failure text instead of escaping the constructor.
    failure_ = e.what();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find("Server listening on") != std::string::npos) {
      // The Child is moved into sshd_ only on success; this is what makes ready() true. Clearing
      // failure_ drops messages left by earlier attempts.
      sshd_.emplace(std::move(*sshd));
      failure_.clear();
      return true;
    }
    // A true poll() is taken to mean sshd has ended; its status, log and captured output become
    // the failure text.
    if (sshd->poll()) {
      failure_ = "sshd ended with status " + std::to_string(sshd->wait(0ms).status()) + ":\n" +
                 log() + read_text_file(dir_.file("sshd.out"));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On timeout, the local Child is not moved into sshd_, so ready() stays false.
  sshd->wait(0ms);
  failure_ = "sshd did not listen within 20 s:\n" + log();
  return false;
}

SshdFixture::~SshdFixture() {
  // Only a started sshd is stopped; stop() is given up to 10 s.
  if (sshd_) sshd_->stop(SIGTERM, std::chrono::seconds(10));
}

std::string SshdFixture::host_key_of(const std::string& type) const {
  return key_of(first_line(read_text_file(dir_.file("host_" + type) + ".pub")));
}

std::string SshdFixture::jump(const std::string& user) const {
  if (port_ == 22) return user + "@" + options_.address;
  return user + "@" + options_.address + ":" + std::to_string(port_);
}

std::string SshdFixture::known_hosts_name() const {
  if (port_ == 22) return options_.address;
  return "[" + options_.address + "]:" + std::to_string(port_);
}

void SshdFixture::authorize(const std::vector<std::string>& public_lines) const {
  std::string text;
  // Each line gets its own line break; an empty list writes an empty file, which authorizes no
  // key.
  for (const auto& line : public_lines) text += line + "\n";
  write_text(dir_.file("authorized_keys"), text, 0644);
}

std::string SshdFixture::log() const { return read_text_file(dir_.file("sshd.log")); }

std::vector<SshdFixture::Disconnect> SshdFixture::received_disconnects() const {
  // "Received disconnect from 127.0.0.1 port 40122:11: description"
  static constexpr std::string_view marker = "Received disconnect from ";
  std::vector<Disconnect> found;
  const std::string text = log();
  // Searching again from at + 1 visits each marker exactly once.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto end = text.find('\n', at);
    // On the last line, with no line break, end is npos and substr takes the rest of the log.
    std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    // sshd ends the lines of its -E log with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto port = line.find(" port ");
    const auto reason_at = port == std::string::npos ? port : line.find(':', port);
    const auto description_at =
        reason_at == std::string::npos ? reason_at : line.find(": ", reason_at + 1);
    // Traced on the example above: " port " is found, reason_at is the colon after 40122, and
    // description_at is the ": " after 11. So reason is 11 and description is "description". Lines
    // missing any of these pieces are skipped.
    if (description_at == std::string::npos) continue;
    Disconnect disconnect;
    disconnect.reason = static_cast<unsigned>(
        std::stoul(line.substr(reason_at + 1, description_at - reason_at - 1)));
    disconnect.description = line.substr(description_at + 2);
    found.push_back(std::move(disconnect));
  }
  return found;
}

// The result of mkdir is not checked.
ClientHome::ClientHome() : dir_("quillfen-home") { ::mkdir((dir_.path() + "/.ssh").c_str(), 0700); }

void ClientHome::write_ssh_file(const std::string& name, const std::string& content) const {
  write_text(ssh_file(name), content);
}

void ClientHome::install_key(const std::string& name, const SshKeyPair& key) const {
  // write_ssh_file uses write_text's default mode 0600, so the copied private key is readable only
  // by its owner.
  write_ssh_file(name, read_text_file(key.private_path));
}

}  // namespace quillfen::common::test
