#include "client_modules/backends/ssh/channel_stream.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "client_modules/backends/ssh/channel.hpp"
#include "client_modules/backends/ssh/libssh2_error.hpp"
#include "client_modules/backends/ssh/session_task.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace asio = boost::asio;
using mod::ByteStream;

namespace {

// As much as a read takes from the task at once: many of the reads a frontend makes (8 KiB for
// the message reader), so that most of them need no hand-over.
constexpr std::size_t read_chunk = 64 * 1024;

// What the caller's reads have not yet taken of the chunk the last read brought from the task.
// The stream's side alone: its calls and the reads' completions run on the caller's executor.
struct ReadSide {
  std::vector<std::uint8_t> bytes;
  std::size_t taken = 0;

  std::size_t left() const { return bytes.size() - taken; }
  std::size_t take(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), left());
    if (n == 0) return 0;
    std::memcpy(buffer.data(), bytes.data() + taken, n);
    taken += n;
    return n;
  }
};

// Operations are handed to the session's task on its strand, where the channel lives, and
// complete on the caller's executor. The one thing the stream's thread reads itself is the
// channel's WriteGauge, so that a write the send buffer has room for, and try_write_some, need
// not wait for the task.
class ChannelStream final : public ByteStream::Impl {
 public:
  ChannelStream(std::shared_ptr<SessionTask> task, std::shared_ptr<Channel> channel,
                asio::any_io_executor executor)
      : task_(std::move(task)),
        channel_(std::move(channel)),
        gauge_(channel_->gauge()),
        executor_(std::move(executor)) {}

  ~ChannelStream() override {
    on_strand([](SessionTask&, Channel& channel) {
      channel.close();
      return true;
    });
  }

  ByteStream::executor_type get_executor() override { return executor_; }

  // A read takes what is left of the chunk the last one brought; only when none is left does it
  // go to the task, for the next chunk.
  void read_some(asio::mutable_buffer buffer, ByteStream::ReadHandler handler) override {
    if (read_side_->left() > 0 || buffer.size() == 0) {
      const std::size_t n = read_side_->take(buffer);
      Channel::IoCompletion(std::move(handler), executor_).complete({}, n);
      return;
    }
    const std::uint64_t id = watch_cancellation(asio::get_associated_cancellation_slot(handler));
    std::vector<std::uint8_t> chunk = std::move(read_side_->bytes);
    chunk.clear();
    chunk.reserve(read_chunk);
    const auto handler_executor = asio::get_associated_executor(handler, executor_);
    Channel::ChunkCompletion done(
        asio::bind_executor(
            handler_executor,
            [side = read_side_, buffer, handler = std::move(handler)](
                boost::system::error_code ec, std::vector<std::uint8_t> bytes) mutable {
              side->bytes = std::move(bytes);
              side->taken = 0;
              const std::size_t n = side->take(buffer);
              std::move(handler)(ec, n);
            }),
        executor_);
    on_strand([chunk = std::move(chunk), id, done = std::move(done)](SessionTask&,
                                                                     Channel& channel) mutable {
      return channel.start_read(std::move(chunk), std::move(done), id);
    });
  }

  // A write the send buffer has room for is taken here and completes at once, as a socket's
  // does while the kernel's buffer has room: the bytes follow to the task by post. Only a write
  // that finds the buffer full goes to the task and waits there for room.
  void write_some(asio::const_buffer buffer, ByteStream::WriteHandler handler) override {
    const std::uint64_t id = watch_cancellation(asio::get_associated_cancellation_slot(handler));
    // Under way until the caller's handler runs, on the caller's executor: as the caller sees
    // it.
    gauge_->writing = true;
    const auto handler_executor = asio::get_associated_executor(handler, executor_);
    Channel::IoCompletion done(
        asio::bind_executor(handler_executor,
                            [gauge = gauge_, handler = std::move(handler)](
                                boost::system::error_code ec, std::size_t n) mutable {
                              gauge->writing = false;
                              std::move(handler)(ec, n);
                            }),
        executor_);
    if (const int failure = gauge_->failure) {
      done.complete(make_libssh2_error(failure), 0);
      return;
    }
    if (buffer.size() == 0) {
      done.complete({}, 0);
      return;
    }
    if (const std::size_t n = hand_over(buffer, send_capacity)) {
      done.complete({}, n);
      return;
    }
    on_strand([buffer, id, done = std::move(done)](SessionTask&, Channel& channel) mutable {
      return channel.start_write(buffer, std::move(done), id);
    });
  }

  // What was written has been taken by then, and the task sends it on its own: a flush only
  // reports the error that has stopped all writing, if one has.
  void flush(ByteStream::FlushHandler handler) override {
    Completion<boost::system::error_code> done(std::move(handler), executor_);
    const int failure = gauge_->failure;
    done.complete(failure != 0 ? make_libssh2_error(failure) : boost::system::error_code());
  }

  // Takes what the channel can send without piling up: with no write of ours under way and
  // fewer unsent bytes than one packet. The task sends the bytes from there as it sends
  // flushed ones.
  std::size_t try_write_some(asio::const_buffer buffer, boost::system::error_code& ec) override {
    ec = {};
    if (const int failure = gauge_->failure) {
      ec = make_libssh2_error(failure);
      return 0;
    }
    if (gauge_->peer_ended) {
      ec = asio::error::broken_pipe;
      return 0;
    }
    if (buffer.size() == 0) return 0;
    if (gauge_->writing) {
      ec = asio::error::would_block;
      return 0;
    }
    const std::size_t n = hand_over(buffer, try_write_bound);
    if (n == 0) ec = asio::error::would_block;
    return n;
  }

 private:
  // Takes the part of `buffer` that keeps the channel's unsent bytes within `bound` and hands
  // it to the task, which sends it as it sends every other byte; returns its size.
  std::size_t hand_over(asio::const_buffer buffer, std::size_t bound) {
    const std::size_t unsent = gauge_->unsent;
    if (unsent >= bound) return 0;
    const std::size_t n = std::min(buffer.size(), bound - unsent);
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    gauge_->unsent += n;
    on_strand([bytes = std::vector<std::uint8_t>(data, data + n)](SessionTask&,
                                                                  Channel& channel) mutable {
      return channel.take_written(std::move(bytes));
    });
    return n;
  }

  // Runs `work` on the strand with the task and the channel, then has the loop look again
  // when the work says it must.
  template <class Work>
  void on_strand(Work work) {
    asio::post(task_->strand(),
               [task = task_, channel = channel_, work = std::move(work)]() mutable {
                 if (work(*task, *channel)) task->wake();
               });
  }

  // The slot is emitted on the canceller's thread; the cancellation itself happens on the
  // strand, where a completion that got there first makes it a no-op.
  std::uint64_t watch_cancellation(asio::cancellation_slot slot) {
    const std::uint64_t id = ++next_id_;
    if (slot.is_connected()) {
      slot.assign([task = std::weak_ptr(task_), channel = std::weak_ptr(channel_),
                   id](asio::cancellation_type) {
        auto alive_task = task.lock();
        auto alive_channel = channel.lock();
        if (!alive_task || !alive_channel) return;
        asio::post(alive_task->strand(), [alive_channel, id] { alive_channel->cancel(id); });
      });
    }
    return id;
  }

  std::shared_ptr<SessionTask> task_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<WriteGauge> gauge_;
  // Shared with a read under way, whose completion may come after the stream is gone.
  std::shared_ptr<ReadSide> read_side_ = std::make_shared<ReadSide>();
  asio::any_io_executor executor_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

ByteStream make_channel_stream(std::shared_ptr<SessionTask> task, LIBSSH2_CHANNEL* handle,
                               asio::any_io_executor executor) {
  auto channel = std::make_shared<Channel>(handle, task->gate());
  task->add_channel(channel);
  return ByteStream(
      std::make_unique<ChannelStream>(std::move(task), std::move(channel), std::move(executor)));
}

}  // namespace quillfen::client_modules::backends::ssh
