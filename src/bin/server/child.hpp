#pragma once
/// A started child that this process must reap: the session awaits its end, and when the
/// session lets go of it first, the process-wide reaper takes it over. A child is never
/// signalled or killed from here.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <system_error>

#include "support/expected.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::server {

class Child {
 public:
  /// Watches the child's end through `exit_watch` with the runtime of `executor`. When the
  /// runtime refuses the descriptor, watch_error() says why, and the reaper still reaps the
  /// child once it is let go of.
  Child(const boost::asio::any_io_executor& executor, pid_t pid, support::UniqueFd exit_watch);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  /// Hands a child that has not been reaped to the reaper.
  ~Child();

  pid_t pid() const { return pid_; }
  /// Readable once the child has ended; for racing the end against other events.
  boost::asio::posix::stream_descriptor& exit_watch() { return watch_; }
  /// Why the runtime does not watch exit_watch(); no error when it does.
  std::error_code watch_error() const { return watch_error_; }

  /// Waits for the end, reaps the child and yields its wait status; once reaped, yields the
  /// same status again at once.
  boost::asio::awaitable<Expected<int, std::error_code>> wait();

 private:
  pid_t pid_;
  boost::asio::posix::stream_descriptor watch_;
  support::UniqueFd unwatched_;  // the exit watch when the runtime refused it
  std::error_code watch_error_;
  bool reaped_ = false;
  int status_ = 0;
};

/// Waits for and reaps a child known to be ending right now, such as one whose exec failed.
void reap_ending(pid_t pid);

/// The one reaper of the process: reaps children nobody waits for any more, once they end.
class Reaper {
 public:
  static void adopt(pid_t pid, boost::asio::posix::stream_descriptor watch);
  /// A child whose exit watch the runtime refused: looked at on a timer of `executor` until it
  /// has ended or the runtime takes the watch.
  static void adopt_unwatched(const boost::asio::any_io_executor& executor, pid_t pid,
                              support::UniqueFd exit_watch);
};

}  // namespace quillfen::server
