#include "os_error.hpp"

#include <string.h>

namespace quillfen::support {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf; the XSI one fills buf.
  auto pick = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), char*>) {
      return result;
    } else {
      return result == 0 ? buf : "Unknown error";
    }
  };
  const char* text = pick(strerror_r(errnum, buf, sizeof buf));
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace quillfen::support
