#include "client_modules/backends/ssh/channel_stream.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "client_modules/backends/ssh/channel_state.hpp"
#include "client_modules/backends/ssh/session_task.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace asio = boost::asio;
using mod::ByteStream;

namespace {

class ChannelStream final : public ByteStream::Impl {
 public:
  ChannelStream(std::shared_ptr<SessionTask> task, std::shared_ptr<ChannelState> state,
                asio::any_io_executor executor)
      : task_(std::move(task)), state_(std::move(state)), executor_(std::move(executor)) {}

  ~ChannelStream() override {
    asio::post(task_->strand(), [task = task_, state = state_] { state->close(*task); });
  }

  ByteStream::executor_type get_executor() override { return executor_; }

  void read_some(asio::mutable_buffer buffer, ByteStream::ReadHandler handler) override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    ChannelState::IoCompletion done(std::move(handler), executor_);
    const std::uint64_t id = ++next_id_;
    bool wake_task = false;
    if (state_->read_here(buffer, done, id, wake_task)) {
      // Parked, or done: a cancellation finds nothing of that id when it is done.
      watch_cancellation(slot, id);
      if (wake_task) asio::post(task_->strand(), [task = task_] { task->notify(); });
      return;
    }
    watch_cancellation(slot, id);
    asio::post(task_->strand(),
               [task = task_, state = state_, buffer, id, done = std::move(done)]() mutable {
                 state->start_read(*task, buffer, std::move(done), id);
               });
  }

  void write_some(asio::const_buffer buffer, ByteStream::WriteHandler handler) override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    ChannelState::IoCompletion done(std::move(handler), executor_);
    bool wake_task = false;
    if (state_->write_here(buffer, done, wake_task)) {
      if (wake_task) asio::post(task_->strand(), [task = task_] { task->notify(); });
      return;
    }
    const std::uint64_t id = ++next_id_;
    watch_cancellation(slot, id);
    asio::post(task_->strand(),
               [task = task_, state = state_, buffer, id, done = std::move(done)]() mutable {
                 state->start_write(*task, buffer, std::move(done), id);
               });
  }

  void flush(ByteStream::FlushHandler handler) override {
    ChannelState::FlushCompletion done(std::move(handler), executor_);
    state_->flush_here(done);
  }

 private:
  // The slot is emitted on the canceller's thread; the cancellation itself happens on the
  // strand, where a completion that got there first makes it a no-op.
  void watch_cancellation(asio::cancellation_slot slot, std::uint64_t id) {
    if (slot.is_connected()) {
      slot.assign([task = std::weak_ptr(task_), state = std::weak_ptr(state_),
                   id](asio::cancellation_type) {
        auto alive_task = task.lock();
        auto alive_state = state.lock();
        if (!alive_task || !alive_state) return;
        asio::post(alive_task->strand(), [alive_state, id] { alive_state->cancel(id); });
      });
    }
  }

  std::shared_ptr<SessionTask> task_;
  std::shared_ptr<ChannelState> state_;
  asio::any_io_executor executor_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

ByteStream make_channel_stream(std::shared_ptr<SessionTask> task, LIBSSH2_CHANNEL* channel,
                               asio::any_io_executor executor) {
  auto state = std::make_shared<ChannelState>(channel);
  task->add_channel(state);
  return ByteStream(
      std::make_unique<ChannelStream>(std::move(task), std::move(state), std::move(executor)));
}

}  // namespace quillfen::client_modules::backends::ssh
