/*
 * Shares out a fixed number of turns. A caller of take starts at once or joins the line; give_back
 * hands its turn directly to the front waiter, and a timer removes one that waited too long. The
 * mutex guards the count, the line and the patience, but start callbacks run after it is released,
 * so they may call back in.
 */
#include "remote/server/turns.h"

namespace remote::server {

std::shared_ptr<Turns> Turns::make(std::size_t count, std::chrono::milliseconds patience) {
  return std::make_shared<Turns>(count, patience);
}

Turns::Turns(std::size_t count, std::chrono::milliseconds patience)
    : free_(count), patience_(patience), workers_("rt-turns", count) {}

bool Turns::run(rt::Runtime& runtime, rt::Work work) {
  return runtime.spawn_on(workers_, std::move(work));
}

void Turns::take(rt::Runtime& runtime, Start start, Wait wait) {
  std::uint64_t id = 0;
  std::chrono::milliseconds patience{};
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0 && line_.empty()) {
      --free_;
    } else {
      id = ++last_id_;
      patience = patience_;
      line_.push_back(Waiter{.id = id, .start = std::move(start)});
    }
  }
  // Queued ids begin at 1, so 0 means a free turn was taken.
  if (id == 0) return start(true);
  if (wait == Wait::UnderWay) return;
  auto timer = runtime.after(patience, [weak = weak_from_this(), id] {
    if (auto self = weak.lock())
      if (auto start = self->take_out(id)) start(false);
  });
  // The waiter may have left the line meanwhile; then no id matches, and take_out finds nothing if
  // the timer fires.
  std::lock_guard lock(mutex_);
  for (auto& waiter : line_)
    if (waiter.id == id) waiter.timer = std::move(timer);
}

Turns::Start Turns::take_out(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = line_.begin(); it != line_.end(); ++it)
    if (it->id == id) {
      Start start = std::move(it->start);
      line_.erase(it);
      return start;
    }
  return {};
}

void Turns::give_back() {
  Waiter next;
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      ++free_;
      return;
    }
    next = std::move(line_.front());
    line_.pop_front();
  }
  next.timer.cancel();
  next.start(true);
}

void Turns::set_patience(std::chrono::milliseconds patience) {
  std::lock_guard lock(mutex_);
  patience_ = patience;
}

} // namespace remote::server
