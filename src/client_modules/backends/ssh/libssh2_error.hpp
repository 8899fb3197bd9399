#pragma once
/// Errors of libssh2 as the backends report them: the library's own text, with no context.

#include <string>

#include <libssh2.h>

#include <boost/system/error_code.hpp>

namespace quillfen::client_modules::backends::ssh {

/// What a libssh2 error code stands for, for the few calls that set no text of their own.
std::string describe_libssh2_error(int code);

/// The text of the session's last error; the code's description when the library left none.
std::string last_error_text(LIBSSH2_SESSION* session, int code);

/// Whether the error leaves the connection unusable (the socket failed, or the peer broke
/// the transport), so that every other request fails with it too.
bool ends_session(int code);

/// Stream errors of a channel: the libssh2 code in a category of its own, whose message is
/// describe_libssh2_error.
const boost::system::error_category& libssh2_category();
boost::system::error_code make_libssh2_error(int code);

}  // namespace quillfen::client_modules::backends::ssh
