#pragma once
/// ASCII case, for names whose comparison ignores it (hosts) whatever the locale says.

#include <string>
#include <string_view>

namespace quillfen::support {

/// `c` with A to Z made a to z; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

/// `text` with A to Z made a to z.
inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

}  // namespace quillfen::support
