// ssh_floor HOST PORT USER KEY_FILE SOCKET_PATH BYTES: the floor under the SSH backends' channel,
// on libssh2 alone. It connects, authenticates with the key file, opens one direct-streamlocal
// channel to SOCKET_PATH on the jump host's side (an echo socket), writes BYTES raw bytes while
// reading them back, and prints the seconds the transfer took. No protocol, no event loop, no
// threads: one non-blocking loop that calls libssh2 and waits in poll() for the directions it
// names. The jump host's key is not checked: it is the bench's own sshd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libssh2.h>

#include "client_modules/backends/ssh/streamlocal_request.hpp"

namespace {

int fail(LIBSSH2_SESSION* session, const char* step) {
  char* message = nullptr;
  if (session != nullptr) libssh2_session_last_error(session, &message, nullptr, 0);
  std::fprintf(stderr, "ssh_floor: %s: %s\n", step, message != nullptr ? message : "failed");
  return 1;
}

// Waits for the socket in `directions`, those that libssh2's calls asked for.
void wait_socket(int fd, int directions) {
  pollfd ready{fd, 0, 0};
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) ready.events |= POLLIN;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) ready.events |= POLLOUT;
  if (ready.events == 0) ready.events = POLLIN;
  ::poll(&ready, 1, -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: ssh_floor HOST PORT USER KEY_FILE SOCKET_PATH BYTES\n");
    return 2;
  }
  const char* user = argv[3];
  const char* key_file = argv[4];
  const std::string request = quillfen::client_modules::backends::ssh::streamlocal_request(argv[5]);
  const std::size_t total = std::strtoull(argv[6], nullptr, 10);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || ::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("ssh_floor: connect");
    return 1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  if (libssh2_init(0) != 0) return fail(nullptr, "libssh2_init");
  LIBSSH2_SESSION* session = libssh2_session_init();
  if (session == nullptr) return fail(nullptr, "session");
  libssh2_session_set_blocking(session, 0);
  int rc;
  while ((rc = libssh2_session_handshake(session, fd)) == LIBSSH2_ERROR_EAGAIN) {
    wait_socket(fd, libssh2_session_block_directions(session));
  }
  if (rc != 0) return fail(session, "handshake");
  while ((rc = libssh2_userauth_publickey_fromfile(session, user, nullptr, key_file, "")) ==
         LIBSSH2_ERROR_EAGAIN) {
    wait_socket(fd, libssh2_session_block_directions(session));
  }
  if (rc != 0) return fail(session, "authentication");
  LIBSSH2_CHANNEL* channel = nullptr;
  const auto& type = quillfen::client_modules::backends::ssh::streamlocal_type;
  while ((channel = libssh2_channel_open_ex(session, type, sizeof type - 1,
                                            LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                            LIBSSH2_CHANNEL_PACKET_DEFAULT, request.data(),
                                            static_cast<unsigned>(request.size()))) == nullptr &&
         libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN) {
    wait_socket(fd, libssh2_session_block_directions(session));
  }
  if (channel == nullptr) return fail(session, "channel open");

  std::vector<char> out(64 * 1024, 0x5a);
  std::vector<char> in(64 * 1024);
  std::size_t sent = 0;
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  while (received < total) {
    bool moved = false;
    int directions = 0;
    if (sent < total) {
      const ssize_t n =
          libssh2_channel_write(channel, out.data(), std::min(out.size(), total - sent));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        moved = true;
      } else if (n == LIBSSH2_ERROR_EAGAIN) {
        directions |= libssh2_session_block_directions(session);
      } else if (n < 0) {
        return fail(session, "write");
      }
    }
    const ssize_t n = libssh2_channel_read(channel, in.data(), in.size());
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      moved = true;
    } else if (n == 0 && libssh2_channel_eof(channel)) {
      return fail(session, "the echo ended early");
    } else if (n == LIBSSH2_ERROR_EAGAIN) {
      directions |= libssh2_session_block_directions(session);
    } else if (n < 0) {
      return fail(session, "read");
    }
    if (!moved) wait_socket(fd, directions);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());

  while (libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN)
    wait_socket(fd, libssh2_session_block_directions(session));
  while (libssh2_session_disconnect(session, "") == LIBSSH2_ERROR_EAGAIN) {
    wait_socket(fd, libssh2_session_block_directions(session));
  }
  libssh2_session_free(session);
  ::close(fd);
  libssh2_exit();
  return 0;
}
