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
    start(&ChannelState::start_read, buffer, std::move(handler));
  }

  void write_some(asio::const_buffer buffer, ByteStream::ReadHandler handler) override {
    start(&ChannelState::start_write, buffer, std::move(handler));
  }

  void flush(ByteStream::FlushHandler handler) override {
    const std::uint64_t id = watch_cancellation(handler);
    asio::post(task_->strand(),
               [task = task_, state = state_, id,
                done = ChannelState::FlushCompletion(std::move(handler), executor_)]() mutable {
                 state->start_flush(*task, std::move(done), id);
               });
  }

 private:
  template <class Buffer>
  using StartIo = void (ChannelState::*)(SessionTask&, Buffer, ChannelState::IoCompletion,
                                         std::uint64_t);

  // Hands a read or a write to the task's strand.
  template <class Buffer>
  void start(StartIo<Buffer> start_io, Buffer buffer, ByteStream::ReadHandler handler) {
    const std::uint64_t id = watch_cancellation(handler);
    asio::post(task_->strand(),
               [task = task_, state = state_, start_io, buffer, id,
                done = ChannelState::IoCompletion(std::move(handler), executor_)]() mutable {
                 ((*state).*start_io)(*task, buffer, std::move(done), id);
               });
  }

  // The slot is emitted on the canceller's thread; the cancellation itself happens on the
  // strand, where a completion that got there first makes it a no-op.
  template <class Handler>
  std::uint64_t watch_cancellation(Handler& handler) {
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([task = std::weak_ptr(task_), state = std::weak_ptr(state_),
                   id](asio::cancellation_type) {
        auto alive_task = task.lock();
        auto alive_state = state.lock();
        if (!alive_task || !alive_state) return;
        asio::post(alive_task->strand(), [alive_state, id] { alive_state->cancel(id); });
      });
    }
    return id;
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
