#pragma once
/// Texts of system errors as the programs report them: "Address already in use (os error 98)".

#include <string>
#include <system_error>

namespace quillfen::support {

/// The system's description of `errnum` followed by " (os error N)".
std::string os_error_text(int errnum);

/// The same for an error code of the system category (Asio's socket and pipe errors);
/// any other category gives the category's own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace quillfen::support
