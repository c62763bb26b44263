#include "http/events.h"

#include <mutex>

#include "core/rt.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Events that are ready together are sent in pieces of about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;

// Shared by the body and the callbacks it hands out, which may run after
// the body is gone.
struct State {
  rt::Runtime* runtime = nullptr;
  std::chrono::milliseconds keep_alive{0};
  std::mutex mutex;
  std::unique_ptr<EventSource> source;
  bool asked = false; // a call of source->next is pending
  bool ended = false;
  std::move_only_function<void(Piece)> waiting; // the server's pull, if one waits
  std::optional<std::string> held;              // events that came while no pull waited
  // One keep-alive timer at a time: armed by a waiting pull, it sends the
  // comment once the stream has been quiet long enough, else waits longer.
  rt::Timer timer;
  bool timer_armed = false;
  Clock::time_point quiet_since = Clock::now(); // the last piece handed out
  std::string piece;                            // the bytes of the last piece handed out
};

class EventBody final : public Stream {
public:
  EventBody(rt::Runtime& runtime, std::unique_ptr<EventSource> source,
            std::chrono::milliseconds keep_alive)
      : state_(std::make_shared<State>()) {
    state_->runtime = &runtime;
    state_->keep_alive = keep_alive;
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
      state_->quiet_since = Clock::now();
      lock.unlock();
      return ready({.kind = Piece::Kind::Data, .data = state_->piece});
    }
    if (state_->ended) {
      lock.unlock();
      return ready({.kind = Piece::Kind::End});
    }
    state_->waiting = std::move(ready);
    arm(state_);
    if (state_->asked) return;
    state_->asked = true;
    EventSource* source = state_->source.get();
    lock.unlock();
    std::weak_ptr<State> weak = state_;
    source->next([weak](std::optional<std::string> data) {
      auto state = weak.lock();
      if (!state) return;
      std::string text;
      {
        std::lock_guard relock(state->mutex);
        state->asked = false;
        if (data) {
          text = event_text(*data);
          if (state->source) state->source->append_ready(text, kPieceBytes);
        }
      }
      deliver(*state, std::move(text), !data);
    });
  }

private:
  // Arms the keep-alive timer for the rest of the quiet period, unless it is
  // armed already. Called with the state locked.
  static void arm(const std::shared_ptr<State>& state) {
    if (state->timer_armed) return;
    state->timer_armed = true;
    const auto due = state->quiet_since + state->keep_alive;
    const auto now = Clock::now();
    const auto delay = due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now)
                                 : std::chrono::milliseconds(0);
    std::weak_ptr<State> weak = state;
    state->timer = state->runtime->after(delay, [weak] {
      auto locked = weak.lock();
      if (!locked) return;
      bool quiet = false;
      {
        std::lock_guard lock(locked->mutex);
        locked->timer_armed = false;
        if (!locked->waiting || locked->ended) return;
        quiet = Clock::now() - locked->quiet_since >= locked->keep_alive;
        if (!quiet) arm(locked);
      }
      if (quiet) deliver(*locked, ":\n\n", false, false);
    });
  }

  // Hands a piece (or the end) to the waiting pull. Without one, events are
  // held for the next pull and a keep-alive is dropped.
  static void deliver(State& state, std::string text, bool end, bool event = true) {
    std::move_only_function<void(Piece)> ready;
    {
      std::lock_guard lock(state.mutex);
      if (end) state.ended = true;
      if (!state.waiting) {
        if (event && !end) {
          if (state.held)
            *state.held += text;
          else
            state.held = std::move(text);
        }
        return;
      }
      ready = std::move(state.waiting);
      state.waiting = nullptr;
      state.quiet_since = Clock::now();
      state.piece = std::move(text);
    }
    if (end)
      ready({.kind = Piece::Kind::End});
    else
      ready({.kind = Piece::Kind::Data, .data = state.piece});
  }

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
