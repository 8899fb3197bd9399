#include "client_modules/backends/ssh/known_hosts.hpp"

#include <algorithm>
#include <array>

#include "support/ascii.hpp"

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

// The known-hosts type bit of a host-key method the library offers; none for a method whose
// keys the file format does not hold (certificates).
std::optional<int> known_host_key_type(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> types{{
      {"ssh-rsa", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
      {"ssh-dss", LIBSSH2_KNOWNHOST_KEY_SSHDSS},
      {"ecdsa-sha2-nistp256", LIBSSH2_KNOWNHOST_KEY_ECDSA_256},
      {"ecdsa-sha2-nistp384", LIBSSH2_KNOWNHOST_KEY_ECDSA_384},
      {"ecdsa-sha2-nistp521", LIBSSH2_KNOWNHOST_KEY_ECDSA_521},
      {"ssh-ed25519", LIBSSH2_KNOWNHOST_KEY_ED25519},
  }};
  for (const auto& [name, type] : types) {
    if (name == method) return type;
  }
  return std::nullopt;
}

constexpr std::string_view blanks = " \t";

// The first field of `line` (blanks end it); `line` keeps what follows, without leading blanks.
std::string_view take_field(std::string_view& line) {
  const auto end = std::min(line.find_first_of(blanks), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  line.remove_prefix(std::min(line.find_first_not_of(blanks), line.size()));
  return field;
}

// Standard Base64, padding optional; none for any other character.
std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

}  // namespace

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return support::ascii_lower(host);
  return "[" + support::ascii_lower(host) + "]:" + std::to_string(port);
}

std::string host_key_preference(const std::vector<std::string>& library_order,
                                const std::vector<std::string>& known) {
  std::string preference;
  const auto add = [&preference](const std::string& method) {
    if (!preference.empty()) preference += ',';
    preference += method;
  };
  for (const auto& method : library_order) {
    if (std::find(known.begin(), known.end(), method) != known.end()) add(method);
  }
  for (const auto& method : library_order) {
    if (std::find(known.begin(), known.end(), method) == known.end()) add(method);
  }
  return preference;
}

KnownHosts::KnownHosts(LIBSSH2_SESSION* session, const std::optional<std::string>& text)
    : session_(session), hosts_(libssh2_knownhost_init(session)) {
  if (!text || !hosts_) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(blanks), line.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '@') {
      const std::string_view marker = take_field(line);
      if (marker != "@revoked") continue;
      take_field(line);
      take_field(line);
      if (auto key = decode_base64(take_field(line)); key && !key->empty()) {
        revoked_.push_back(std::move(*key));
      }
      continue;
    }
    // The library compares plain names byte for byte; a hashed name is the hash of the lower
    // case name already.
    std::string hosts(take_field(line));
    if (!hosts.starts_with("|1|")) hosts = support::ascii_lower(hosts);
    // The library looks one byte past the line for a line break, so it gets a line of its own
    // that ends there. A line it does not understand (an unknown key type) matches nothing.
    const std::string own = hosts + " " + std::string(line);
    libssh2_knownhost_readline(hosts_.get(), own.c_str(), own.size(),
                               LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
}

std::vector<std::string> KnownHosts::known_methods(
    const std::string& name, const std::vector<std::string>& library_order) const {
  std::vector<std::string> known;
  if (!hosts_) return known;
  // A key no entry holds: an entry of the type for the name then reads as a mismatch.
  static constexpr char no_key[] = "AAAA";
  for (const auto& method : library_order) {
    const auto type = known_host_key_type(method);
    if (!type) continue;
    const int found = libssh2_knownhost_checkp(
        hosts_.get(), name.c_str(), -1, no_key, sizeof no_key - 1,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_BASE64 | *type, nullptr);
    if (found == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || found == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
      known.push_back(method);
    }
  }
  return known;
}

HostKeyVerdict KnownHosts::verify(const std::string& name) const {
  if (!hosts_) return HostKeyVerdict::reject;
  std::size_t key_length = 0;
  int hostkey_type = 0;
  const char* key = libssh2_session_hostkey(session_, &key_length, &hostkey_type);
  const auto key_type = known_host_key_type(hostkey_type);
  if (key == nullptr || !key_type) return HostKeyVerdict::reject;
  const std::string_view blob(key, key_length);
  if (std::find(revoked_.begin(), revoked_.end(), blob) != revoked_.end()) {
    return HostKeyVerdict::reject;
  }
  // Port -1: the name is looked up as given, so a plain entry never stands in for
  // "[host]:port".
  const int found = libssh2_knownhost_checkp(
      hosts_.get(), name.c_str(), -1, key, key_length,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | *key_type, nullptr);
  return found == LIBSSH2_KNOWNHOST_CHECK_MATCH ? HostKeyVerdict::accept : HostKeyVerdict::reject;
}

}  // namespace quillfen::client_modules::backends::ssh
