#pragma once
/// The two frames a client sends for a command line with no input: `Command` with no user, then
/// the empty `Stdin`. Written with the C library only, for the start-up floor clients, so that
/// they measure their runtime and nothing of ours.

#include <string.h>

namespace quillfen::bench {

/// Writes both frames into `out` (room for `len + 64` bytes) and returns their size; `len` must
/// be below 65536.
inline size_t command_frames(const char* line, size_t len, unsigned char* out) {
  unsigned char* p = out + 4;
  *p++ = 0xa1;  // map of one entry
  *p++ = 0x67;  // text of 7 bytes
  memcpy(p, "Command", 7);
  p += 7;
  *p++ = 0x82;  // array of two: the line, then the user
  if (len < 24) {
    *p++ = static_cast<unsigned char>(0x60 + len);
  } else if (len < 256) {
    *p++ = 0x78;
    *p++ = static_cast<unsigned char>(len);
  } else {
    *p++ = 0x79;
    *p++ = static_cast<unsigned char>(len >> 8);
    *p++ = static_cast<unsigned char>(len);
  }
  memcpy(p, line, len);
  p += len;
  *p++ = 0xf6;  // null: no user
  const size_t body = static_cast<size_t>(p - out) - 4;
  out[0] = 0;
  out[1] = 0;
  out[2] = static_cast<unsigned char>(body >> 8);
  out[3] = static_cast<unsigned char>(body);
  static const unsigned char empty_stdin[] = {0,   0,   0,   8,   0xa1, 0x65,
                                              'S', 't', 'd', 'i', 'n',  0x80};
  memcpy(p, empty_stdin, sizeof empty_stdin);
  return static_cast<size_t>(p - out) + sizeof empty_stdin;
}

}  // namespace quillfen::bench
