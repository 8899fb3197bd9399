#pragma once
/// Bookkeeping of the libssh2 calls of one pass of the session's task.
///
/// In non-blocking mode libssh2 keeps one partly sent packet for the whole session: the call
/// that left it (it returned EAGAIN waiting to write) must be repeated before any other call
/// may send, or the library fails that other call. The gate lets only that call site through
/// until its packet is out, and gathers the socket directions that the calls which would block
/// wait for.

#include <libssh2.h>

namespace quillfen::client_modules::backends::ssh {

class CallGate {
 public:
  /// A call site is any stable address: a request, a channel's read or write side.
  using Site = const void*;

  explicit CallGate(LIBSSH2_SESSION* session = nullptr) : session_(session) {}

  /// Whether `site` may call now.
  bool may_call(Site site) const { return owner_ == nullptr || owner_ == site; }
  /// Whether `site` left the partly sent packet.
  bool holds_packet(Site site) const { return owner_ == site; }

  /// Records the result of a call from `site`; true when it would block.
  bool would_block(Site site, long long rc) {
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      if (owner_ == site) owner_ = nullptr;
      return false;
    }
    int directions = libssh2_session_block_directions(session_);
    // A call that would block always names a direction; inbound is the one that can only be
    // ended by the peer, so it is the safe guess.
    if (directions == 0) directions = LIBSSH2_SESSION_BLOCK_INBOUND;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
      owner_ = site;
    } else if (owner_ == site) {
      owner_ = nullptr;
    }
    wanted_ |= directions;
    last_directions_ = directions;
    return true;
  }

  /// Adds a direction to wait for, for a call that made no progress without saying EAGAIN.
  void want(int directions) { wanted_ |= directions; }
  /// Whether some call left a partly sent packet.
  bool packet_pending() const { return owner_ != nullptr; }

  /// The directions of the last call that would block.
  int last_directions() const { return last_directions_; }
  /// Every direction asked for since the pass began.
  int wanted() const { return wanted_; }
  void start_pass() { wanted_ = 0; }

 private:
  LIBSSH2_SESSION* session_;
  Site owner_ = nullptr;
  int wanted_ = 0;
  int last_directions_ = 0;
};

}  // namespace quillfen::client_modules::backends::ssh
