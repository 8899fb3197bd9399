/*
 * Builds the structured text of a system error number: the number, a kind name chosen for a
 * handful of errno values, and the system's description in quoted form.
 */
#include "support/os_error_form.hpp"

#include <algorithm>
#include <cerrno>

#include "support/debug_form.hpp"
#include "support/os_error.hpp"

namespace quillfen::support {
namespace {

// EPERM and EACCES share one kind name; every number not listed falls to Uncategorized.
const char* error_kind(int errnum) {
  switch (errnum) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ENOMEM:
      return "OutOfMemory";
    case E2BIG:
      return "ArgumentListTooLong";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string structured_error(int errnum) {
  // os_error_text is the portable, thread-safe source of the description; cut its suffix.
  std::string description = os_error_text(errnum);
  // rfind gives npos when the suffix is absent, and taking min with the size then erases nothing;
  // for "Address already in use (os error 98)" the text becomes "Address already in use".
  description.erase(std::min(description.size(), description.rfind(" (os error ")));
  return "Os { code: " + std::to_string(errnum) + ", kind: " + error_kind(errnum) +
         ", message: " + debug_quoted(description) + " }";
}

}  // namespace quillfen::support
