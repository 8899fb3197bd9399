#pragma once
/// One run of the client: parse the socket URL, choose a backend and a frontend, connect them.

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/client_args.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::mod {

/// Returns the modules' result unchanged. The command frontend ends the process on `Exit`,
/// so on that road this never returns.
boost::asio::awaitable<support::Result<void>> dispatch(ClientArgs args);

}  // namespace quillfen::client_modules::mod
