#include "client_modules/backends/ssh/known_hosts.hpp"

#include <memory>

namespace quillfen::client_modules::backends::ssh {

namespace {

// The known-hosts type bit of a host key type; none for a type the file format cannot hold.
std::optional<int> known_host_key_type(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return std::nullopt;
  }
}

struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};

}  // namespace

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

HostKeyVerdict verify_jump_host_key(LIBSSH2_SESSION* session,
                                    const std::optional<std::string>& known_hosts,
                                    const std::string& name) {
  if (!known_hosts) return HostKeyVerdict::reject;
  std::size_t key_length = 0;
  int hostkey_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &hostkey_type);
  const auto key_type = known_host_key_type(hostkey_type);
  if (key == nullptr || !key_type) return HostKeyVerdict::reject;

  const std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree> hosts(libssh2_knownhost_init(session));
  if (!hosts) return HostKeyVerdict::reject;
  std::string_view rest = *known_hosts;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The library looks one byte past the line for a line break, so it gets a line of its own
    // that ends there. A line it does not understand (a marker, an unknown key type) matches
    // nothing.
    const std::string own(line);
    libssh2_knownhost_readline(hosts.get(), own.c_str(), own.size(),
                               LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  // Port -1: the name is looked up as given, so a plain entry never stands in for
  // "[host]:port".
  const int found = libssh2_knownhost_checkp(
      hosts.get(), name.c_str(), -1, key, key_length,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | *key_type, nullptr);
  return found == LIBSSH2_KNOWNHOST_CHECK_MATCH ? HostKeyVerdict::accept : HostKeyVerdict::reject;
}

}  // namespace quillfen::client_modules::backends::ssh
