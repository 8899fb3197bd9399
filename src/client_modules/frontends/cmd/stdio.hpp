#pragma once
/// The client's standard streams as the command frontend uses them.
///
/// Standard input may be a terminal, a pipe, a socket, a regular file (which no event loop
/// can wait on) or /dev/null put in place of a closed descriptor. Each is read one buffer per
/// request, so at most one chunk is ever read ahead and nothing is lost when the caller is
/// busy elsewhere, in the cheapest way that never blocks the caller's thread for another
/// party:
/// - a regular file, or a device the event loop cannot watch (/dev/null): read on the
///   caller's thread at once, since its reads wait for nobody;
/// - a pipe, a FIFO or a terminal that can be opened afresh as a description of our own: the
///   loop waits until that is readable, then one read takes what is there, on the caller's
///   thread. The descriptor we were given is never made non-blocking: its flags are shared
///   with whoever gave it to us, and may be theirs again after we end;
/// - anything else (a socket, a pipe we may not open again): plain blocking reads on a thread
///   of its own.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "support/expected.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::client_modules::frontends::cmd {

/// Bytes read (0 at the end of input), or the errno of a failed read.
using ReadOutcome = Expected<std::size_t, int>;

class StdinReader {
 public:
  /// A block: the frontend takes it apart into messages of at most 1024 bytes.
  static constexpr std::size_t buffer_size = 8192;
  using Done = std::function<void(ReadOutcome)>;

  /// Reads descriptor `fd`; completions run on `executor`.
  StdinReader(boost::asio::any_io_executor executor, int fd);
  /// Lets go of the reading thread; a read it is blocked in finishes unseen.
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  /// How the descriptor is read.
  enum class Mode { at_once, by_readiness, by_thread };

  /// Starts one read into the buffer; `done` runs on the executor when it ends, inside this
  /// call when the read needs no wait. At most one read is under way at a time.
  void start(Done done);
  Mode mode() const { return mode_; }
  /// Whether a read would find bytes without waiting: a regular file, or bytes the system said
  /// were waiting in a pipe or socket that no read has taken yet.
  bool has_waiting() const;
  /// One read into the buffer on the calling thread, only when has_waiting(); none when the
  /// bytes turned out to be gone after all.
  std::optional<ReadOutcome> read_waiting();
  /// The first `n` bytes of the last completed read.
  std::span<const std::uint8_t> data(std::size_t n) const;

 private:
  struct Shared;
  static void reader_loop(std::shared_ptr<Shared> shared);
  void start_thread(Done done);
  /// One read of a descriptor found readable; none when its bytes turned out to be gone.
  std::optional<ReadOutcome> read_ready();
  /// Has the event loop watch our own description; false when it refuses.
  bool watch(const boost::asio::any_io_executor& executor, support::UniqueFd own);
  void start_when_readable(Done done);
  std::shared_ptr<Shared> shared_;
  Mode mode_ = Mode::by_thread;
};

}  // namespace quillfen::client_modules::frontends::cmd
