#include "client_modules/backends/ssh/libssh2_error.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace {

class Libssh2Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "libssh2"; }
  std::string message(int code) const override { return describe_libssh2_error(code); }
};

}  // namespace

std::string describe_libssh2_error(int code) {
  switch (code) {
    case LIBSSH2_ERROR_SOCKET_SEND:
      return "Unable to send data on the socket";
    case LIBSSH2_ERROR_SOCKET_RECV:
      return "Unable to receive data from the socket";
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
      return "The jump host closed the connection";
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
      return "The channel is closed";
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
      return "End of data has already been sent on the channel";
    case LIBSSH2_ERROR_KEYFILE_AUTH_FAILED:
      return "The key file is encrypted and no passphrase is given";
    case LIBSSH2_ERROR_FILE:
      return "Invalid key file";
    case LIBSSH2_ERROR_ALLOC:
      return "Unable to allocate memory";
    default:
      return "libssh2 error " + std::to_string(code);
  }
}

std::string last_error_text(LIBSSH2_SESSION* session, int code) {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session, &message, &length, 0);
  if (message == nullptr || length <= 0) return describe_libssh2_error(code);
  return std::string(message, static_cast<std::size_t>(length));
}

bool ends_session(int code) {
  switch (code) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_BAD_SOCKET:
      return true;
    default:
      return false;
  }
}

const boost::system::error_category& libssh2_category() {
  static const Libssh2Category category;
  return category;
}

boost::system::error_code make_libssh2_error(int code) {
  return boost::system::error_code(code, libssh2_category());
}

}  // namespace quillfen::client_modules::backends::ssh
