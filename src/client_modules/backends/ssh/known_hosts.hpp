#pragma once
/// The check of the jump host's identity against the user's known-hosts file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libssh2.h>

namespace quillfen::client_modules::backends::ssh {

enum class HostKeyVerdict { accept, reject };

/// The name the jump host has in the file: the host in lower case on port 22, "[host]:port" on
/// any other port. Host names are compared without regard to case, as OpenSSH does.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

/// The host-key methods to offer: those in `known` first, then the rest, each group in the
/// library's order `library_order`.
std::string host_key_preference(const std::vector<std::string>& library_order,
                                const std::vector<std::string>& known);

/// The known-hosts file as it stands for one session. Plain lines and hashed host names are
/// read by the library (plain names in lower case); "@revoked" lines are kept apart and refuse
/// their key whatever other lines say, whichever host names they carry; "@cert-authority" lines
/// name no host key and are passed over, as are lines the library cannot read (as OpenSSH does).
class KnownHosts {
 public:
  /// Reads the file's text (none when the file could not be read) for `session`.
  KnownHosts(LIBSSH2_SESSION* session, const std::optional<std::string>& text);

  /// The host-key methods of `library_order` for which the file holds a key under `name`, in
  /// that order.
  std::vector<std::string> known_methods(const std::string& name,
                                         const std::vector<std::string>& library_order) const;

  /// Accepts the server's host key of the session when it is not revoked and an entry for
  /// `name` holds a key of the same type and the same data; rejects in every other case.
  /// Called on the session's task right after the key exchange, before anything else is sent
  /// or any key file is read.
  HostKeyVerdict verify(const std::string& name) const;

 private:
  struct Free {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
  };
  LIBSSH2_SESSION* session_;
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, Free> hosts_;
  /// The decoded keys of "@revoked" lines, each its type name and its key blob.
  std::vector<std::string> revoked_;
};

}  // namespace quillfen::client_modules::backends::ssh
