#include "http/events.h"

#include <mutex>

#include "core/rt.h"

namespace http {
namespace {

// Shared by the body and the callbacks it hands out, which may run after
// the body is gone.
struct State {
  std::mutex mutex;
  std::unique_ptr<EventSource> source;
  bool asked = false; // a call of source->next is pending
  bool ended = false;
  std::move_only_function<void(Piece)> waiting; // the server's pull, if one waits
  std::optional<std::string> held;              // an event that came while no pull waited
  rt::Timer timer;
  std::string piece; // the bytes of the last piece handed out
};

class EventBody final : public Stream {
public:
  EventBody(rt::Runtime& runtime, std::unique_ptr<EventSource> source,
            std::chrono::milliseconds keep_alive)
      : runtime_(runtime), keep_alive_(keep_alive), state_(std::make_shared<State>()) {
    state_->source = std::move(source);
  }
  ~EventBody() override {
    std::unique_ptr<EventSource> source;
    {
      std::lock_guard lock(state_->mutex);
      state_->timer.cancel();
      state_->waiting = nullptr;
      source = std::move(state_->source);
    }
  }

  void next(std::move_only_function<void(Piece)> ready) override {
    std::unique_lock lock(state_->mutex);
    if (state_->held) {
      state_->piece = std::move(*state_->held);
      state_->held.reset();
      lock.unlock();
      return ready({.kind = Piece::Kind::Data, .data = state_->piece});
    }
    if (state_->ended) {
      lock.unlock();
      return ready({.kind = Piece::Kind::End});
    }
    state_->waiting = std::move(ready);
    std::weak_ptr<State> weak = state_;
    state_->timer = runtime_.after(keep_alive_, [weak] {
      if (auto state = weak.lock()) deliver(*state, ":\n\n", false, false);
    });
    if (state_->asked) return;
    state_->asked = true;
    EventSource* source = state_->source.get();
    lock.unlock();
    source->next([weak](std::optional<std::string> data) {
      auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard relock(state->mutex);
        state->asked = false;
      }
      if (data)
        deliver(*state, event_text(*data), false);
      else
        deliver(*state, {}, true);
    });
  }

private:
  // Hands a piece (or the end) to the waiting pull. Without one, an event
  // is held for the next pull and a keep-alive is dropped.
  static void deliver(State& state, std::string text, bool end, bool event = true) {
    std::move_only_function<void(Piece)> ready;
    {
      std::lock_guard lock(state.mutex);
      if (end) state.ended = true;
      if (!state.waiting) {
        if (event && !end) state.held = std::move(text);
        return;
      }
      ready = std::move(state.waiting);
      state.waiting = nullptr;
      state.timer.cancel();
      state.piece = std::move(text);
    }
    if (end)
      ready({.kind = Piece::Kind::End});
    else
      ready({.kind = Piece::Kind::Data, .data = state.piece});
  }

  rt::Runtime& runtime_;
  std::chrono::milliseconds keep_alive_;
  std::shared_ptr<State> state_;
};

} // namespace

std::unique_ptr<Stream> event_stream(rt::Runtime& runtime, std::unique_ptr<EventSource> source,
                                     std::chrono::milliseconds keep_alive) {
  return std::make_unique<EventBody>(runtime, std::move(source), keep_alive);
}

std::string event_text(std::string_view data) {
  std::string text = "data: ";
  text += data;
  text += "\n\n";
  return text;
}

} // namespace http
