// The SSH library, and the cryptography library under it, are most of what the dynamic loader
// would map and relocate at every start of the client (about 170 page faults and several
// milliseconds), yet only the jump-host backends use them. So the client does not link them:
// each function of the library that we call is defined here, hidden in the program, and loads
// the library at the first call. The compiler checks each definition against the library's
// own declaration.
#include <libssh2.h>

#include "support/fault.hpp"
#include "support/late_library.hpp"

namespace {

/// The loaded library; its handle is none when it cannot be loaded, which has been written to
/// standard error once.
const quillfen::support::LateLibrary& library() {
  // The soname the library has had since its first release, on Linux and FreeBSD alike.
  static const quillfen::support::LateLibrary library("libssh2.so.1");
  return library;
}

/// The library's function `name`, of the type of our forwarder `self`. Every function but
/// libssh2_init is called only after a successful libssh2_init, so the library is there.
template <class F>
F* resolved(F* self, const char* name) {
  quillfen::support::expect(library().handle() != nullptr, "libssh2 used before it was loaded");
  F* const function = library().function(self, name);
  quillfen::support::expect(function != nullptr, name);
  return function;
}

}  // namespace

#define QUILLFEN_REAL(name) static auto* const real = resolved(&name, #name)

#pragma GCC visibility push(hidden)
extern "C" {

// A library that cannot be loaded fails the set-up, which ends the run with its error report.
int libssh2_init(int flags) {
  if (library().handle() == nullptr) return -1;
  QUILLFEN_REAL(libssh2_init);
  return real(flags);
}

LIBSSH2_SESSION* libssh2_session_init_ex(LIBSSH2_ALLOC_FUNC((*my_alloc)),
                                         LIBSSH2_FREE_FUNC((*my_free)),
                                         LIBSSH2_REALLOC_FUNC((*my_realloc)), void* abstract) {
  QUILLFEN_REAL(libssh2_session_init_ex);
  return real(my_alloc, my_free, my_realloc, abstract);
}

int libssh2_session_free(LIBSSH2_SESSION* session) {
  QUILLFEN_REAL(libssh2_session_free);
  return real(session);
}

int libssh2_session_handshake(LIBSSH2_SESSION* session, libssh2_socket_t sock) {
  QUILLFEN_REAL(libssh2_session_handshake);
  return real(session, sock);
}

int libssh2_session_disconnect_ex(LIBSSH2_SESSION* session, int reason, const char* description,
                                  const char* lang) {
  QUILLFEN_REAL(libssh2_session_disconnect_ex);
  return real(session, reason, description, lang);
}

int libssh2_session_supported_algs(LIBSSH2_SESSION* session, int method_type, const char*** algs) {
  QUILLFEN_REAL(libssh2_session_supported_algs);
  return real(session, method_type, algs);
}

int libssh2_session_method_pref(LIBSSH2_SESSION* session, int method_type, const char* prefs) {
  QUILLFEN_REAL(libssh2_session_method_pref);
  return real(session, method_type, prefs);
}

void libssh2_free(LIBSSH2_SESSION* session, void* ptr) {
  QUILLFEN_REAL(libssh2_free);
  real(session, ptr);
}

const char* libssh2_session_hostkey(LIBSSH2_SESSION* session, size_t* len, int* type) {
  QUILLFEN_REAL(libssh2_session_hostkey);
  return real(session, len, type);
}

int libssh2_session_block_directions(LIBSSH2_SESSION* session) {
  QUILLFEN_REAL(libssh2_session_block_directions);
  return real(session);
}

int libssh2_session_last_errno(LIBSSH2_SESSION* session) {
  QUILLFEN_REAL(libssh2_session_last_errno);
  return real(session);
}

int libssh2_session_last_error(LIBSSH2_SESSION* session, char** errmsg, int* errmsg_len,
                               int want_buf) {
  QUILLFEN_REAL(libssh2_session_last_error);
  return real(session, errmsg, errmsg_len, want_buf);
}

int libssh2_session_set_last_error(LIBSSH2_SESSION* session, int errcode, const char* errmsg) {
  QUILLFEN_REAL(libssh2_session_set_last_error);
  return real(session, errcode, errmsg);
}

void libssh2_session_set_blocking(LIBSSH2_SESSION* session, int blocking) {
  QUILLFEN_REAL(libssh2_session_set_blocking);
  real(session, blocking);
}

int libssh2_trace(LIBSSH2_SESSION* session, int bitmask) {
  QUILLFEN_REAL(libssh2_trace);
  return real(session, bitmask);
}

int libssh2_trace_sethandler(LIBSSH2_SESSION* session, void* context,
                             libssh2_trace_handler_func callback) {
  QUILLFEN_REAL(libssh2_trace_sethandler);
  return real(session, context, callback);
}

int libssh2_userauth_publickey_frommemory(LIBSSH2_SESSION* session, const char* username,
                                          size_t username_len, const char* publickeyfiledata,
                                          size_t publickeyfiledata_len,
                                          const char* privatekeyfiledata,
                                          size_t privatekeyfiledata_len, const char* passphrase) {
  QUILLFEN_REAL(libssh2_userauth_publickey_frommemory);
  return real(session, username, username_len, publickeyfiledata, publickeyfiledata_len,
              privatekeyfiledata, privatekeyfiledata_len, passphrase);
}

LIBSSH2_KNOWNHOSTS* libssh2_knownhost_init(LIBSSH2_SESSION* session) {
  QUILLFEN_REAL(libssh2_knownhost_init);
  return real(session);
}

void libssh2_knownhost_free(LIBSSH2_KNOWNHOSTS* hosts) {
  QUILLFEN_REAL(libssh2_knownhost_free);
  real(hosts);
}

int libssh2_knownhost_readline(LIBSSH2_KNOWNHOSTS* hosts, const char* line, size_t len, int type) {
  QUILLFEN_REAL(libssh2_knownhost_readline);
  return real(hosts, line, len, type);
}

int libssh2_knownhost_checkp(LIBSSH2_KNOWNHOSTS* hosts, const char* host, int port, const char* key,
                             size_t keylen, int typemask, struct libssh2_knownhost** knownhost) {
  QUILLFEN_REAL(libssh2_knownhost_checkp);
  return real(hosts, host, port, key, keylen, typemask, knownhost);
}

LIBSSH2_CHANNEL* libssh2_channel_open_ex(LIBSSH2_SESSION* session, const char* channel_type,
                                         unsigned int channel_type_len, unsigned int window_size,
                                         unsigned int packet_size, const char* message,
                                         unsigned int message_len) {
  QUILLFEN_REAL(libssh2_channel_open_ex);
  return real(session, channel_type, channel_type_len, window_size, packet_size, message,
              message_len);
}

LIBSSH2_CHANNEL* libssh2_channel_direct_tcpip_ex(LIBSSH2_SESSION* session, const char* host,
                                                 int port, const char* shost, int sport) {
  QUILLFEN_REAL(libssh2_channel_direct_tcpip_ex);
  return real(session, host, port, shost, sport);
}

int libssh2_channel_free(LIBSSH2_CHANNEL* channel) {
  QUILLFEN_REAL(libssh2_channel_free);
  return real(channel);
}

int libssh2_channel_eof(LIBSSH2_CHANNEL* channel) {
  QUILLFEN_REAL(libssh2_channel_eof);
  return real(channel);
}

ssize_t libssh2_channel_read_ex(LIBSSH2_CHANNEL* channel, int stream_id, char* buf, size_t buflen) {
  QUILLFEN_REAL(libssh2_channel_read_ex);
  return real(channel, stream_id, buf, buflen);
}

ssize_t libssh2_channel_write_ex(LIBSSH2_CHANNEL* channel, int stream_id, const char* buf,
                                 size_t buflen) {
  QUILLFEN_REAL(libssh2_channel_write_ex);
  return real(channel, stream_id, buf, buflen);
}

unsigned long libssh2_channel_window_write_ex(LIBSSH2_CHANNEL* channel,
                                              unsigned long* window_size_initial) {
  QUILLFEN_REAL(libssh2_channel_window_write_ex);
  return real(channel, window_size_initial);
}

int libssh2_poll_channel_read(LIBSSH2_CHANNEL* channel, int extended) {
  QUILLFEN_REAL(libssh2_poll_channel_read);
  return real(channel, extended);
}

}  // extern "C"
#pragma GCC visibility pop
