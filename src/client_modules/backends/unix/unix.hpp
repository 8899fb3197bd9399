#pragma once
/// The "raw-unix" backend: a Unix-domain stream connection to the URL's path.

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/registry.hpp"

namespace quillfen::client_modules::backends::unix {

/// Connects to the path exactly as the URL spells it (percent-escapes kept) and hands the
/// connection to `frontend`. Errors: "Failed to connect to unix socket" over the cause.
boost::asio::awaitable<support::Result<void>> connect_raw_unix(support::Url url,
                                                               mod::ArgsValue args,
                                                               mod::Frontend frontend);

}  // namespace quillfen::client_modules::backends::unix
