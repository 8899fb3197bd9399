// bare_client unix:///path/to/socket WORD...: the least a client process must do for a round
// trip, on the C library alone: connect, send `Command` and the empty `Stdin`, read until the
// server closes. No argument parser, no event loop, no logging, no protocol decoder: its round
// trip is what the server and the kernel cost a new process, the floor under `client`'s.

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "command_frames.hpp"

int main(int argc, char** argv) {
  static const char scheme[] = "unix://";
  if (argc < 2 || strncmp(argv[1], scheme, sizeof scheme - 1) != 0) return 2;
  const char* path = argv[1] + sizeof scheme - 1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, path);

  char line[4096];
  size_t len = 0;
  for (int i = 2; i < argc; ++i) {
    const size_t word = strlen(argv[i]);
    if (len + word + 1 >= sizeof line) return 2;
    if (i > 2) line[len++] = ' ';
    memcpy(line + len, argv[i], word);
    len += word;
  }
  unsigned char frames[sizeof line + 64];
  const size_t size = quillfen::bench::command_frames(line, len, frames);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (write(fd, frames, size) != static_cast<ssize_t>(size)) return 1;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  return n == 0 ? 0 : 1;
}
