#pragma once
/// The request data of OpenSSH's direct-streamlocal channel. Header-only and on the standard
/// library alone, so that the bench's floor client, which links libssh2 and nothing else, asks
/// for the channel with the same bytes.

#include <cstdint>
#include <string>

namespace quillfen::client_modules::backends::ssh {

inline constexpr char streamlocal_type[] = "direct-streamlocal@openssh.com";

/// The socket path, then a reserved string and a reserved number, both empty.
inline std::string streamlocal_request(const std::string& path) {
  std::string data;
  const auto put_u32 = [&data](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(value >> shift));
  };
  put_u32(static_cast<std::uint32_t>(path.size()));
  data += path;
  put_u32(0);
  put_u32(0);
  return data;
}

}  // namespace quillfen::client_modules::backends::ssh
