#pragma once
/// A channel of the session as the ByteStream a frontend owns.

#include <memory>

#include <libssh2.h>

#include <boost/asio/any_io_executor.hpp>

#include "client_modules/mod/byte_stream.hpp"

namespace quillfen::client_modules::backends::ssh {

class SessionTask;

/// Wraps `channel`, just opened by `task`, on the task's strand. Reads and flushes go to the
/// task; a write the channel's send buffer has room for is taken at once and its bytes follow
/// to the task, and try_write_some takes up to one packet's worth that way. Everything
/// completes on the handler's executor, else on `executor`; per-operation cancellation reaches
/// the task. Dropping the stream closes the channel.
mod::ByteStream make_channel_stream(std::shared_ptr<SessionTask> task, LIBSSH2_CHANNEL* channel,
                                    boost::asio::any_io_executor executor);

}  // namespace quillfen::client_modules::backends::ssh
