#include "support/runtime_parts.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quillfen::support {

Result<std::thread> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Unexpected(Report::from_error_code(e.code()));
  }
}

void refuse_runtime(const Report& why) {
  std::fprintf(stderr, "Failed building the Runtime: %s\n", why.joined().c_str());
  std::abort();
}

Result<void> set_up_reactor(boost::asio::io_context& io) {
  try {
    // The timer service makes the context's reactor: its epoll or kqueue descriptor, its
    // interrupter and, where there is one, its timer descriptor.
    boost::asio::steady_timer set_up(io);
    return {};
  } catch (const boost::system::system_error& e) {
    return Unexpected(Report::from_error_code(e.code()));
  }
}

}  // namespace quillfen::support
