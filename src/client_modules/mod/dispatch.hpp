#pragma once
/// One run of the client: parse the socket URL, choose a backend and a frontend, connect them.

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/client_args.hpp"
#include "client_modules/mod/registry.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::mod {

/// Takes the modules from `registry`; returns their result unchanged. The command frontend ends the
/// process on `Exit`, so on that road this never returns.
boost::asio::awaitable<support::Result<void>> dispatch(ClientArgs args, ModuleRegistry registry);

}  // namespace quillfen::client_modules::mod
