#pragma once
/// The check of the jump host's identity against the user's known-hosts file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libssh2.h>

namespace quillfen::client_modules::backends::ssh {

enum class HostKeyVerdict { accept, reject };

/// The name the jump host has in the file: the host itself on port 22, "[host]:port" on any
/// other port.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

/// Accepts the server's host key of `session` when the file's text (none when the file could
/// not be read) holds an entry for `name`, plain or hashed, with a key of the same type and
/// the same data; rejects in every other case. Lines the library cannot read are skipped, as
/// OpenSSH does. Called on the session's task right after the key exchange, before anything
/// else is sent or any key file is read.
HostKeyVerdict verify_jump_host_key(LIBSSH2_SESSION* session,
                                    const std::optional<std::string>& known_hosts,
                                    const std::string& name);

}  // namespace quillfen::client_modules::backends::ssh
