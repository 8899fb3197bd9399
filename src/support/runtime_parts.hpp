#pragma once
/// The parts of an asynchronous runtime that the system may refuse: threads, and the event
/// demultiplexer of an io_context with its descriptors. Each is made up front, while the
/// runtime is built, with the system's refusal as a value.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "support/report.hpp"

namespace quillfen::support {

/// Starts a thread that runs `body`; the system error when it cannot start (no thread or
/// process left under the limits).
Result<std::thread> start_thread(std::function<void()> body);

/// Writes "Failed building the Runtime" with the system's refusal to standard error and aborts:
/// a program whose runtime cannot be built has no way to run at all.
[[noreturn]] void refuse_runtime(const Report& why);

/// Sets up the event demultiplexer of `io` and its descriptors now rather than at its first
/// I/O object; the system error when a descriptor cannot be made.
Result<void> set_up_reactor(boost::asio::io_context& io);

}  // namespace quillfen::support
