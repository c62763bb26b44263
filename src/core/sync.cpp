/*
 * A stop signal and a counting semaphore, both built on shared ownership. Senders and receivers
 * hold one StopState, whose flag and callback map change only under its mutex, while a
 * subscription keeps a weak pointer and an id to take its own entry out. Raising the signal
 * empties the map under the lock and runs the callbacks after it. The semaphore is one atomic
 * count that try_take lowers and a released permit raises.
 */
#include "core/sync.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace rt {

namespace detail {
struct StopState {
  std::mutex mutex;
  bool stopped = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};
} // namespace detail

namespace {
void raise(const std::shared_ptr<detail::StopState>& state) {
  // A moved-from sender holds no state, so destroying it raises nothing.
  if (!state) return;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    state->stopped = true;
    callbacks.swap(state->callbacks);
  }
  for (auto& [id, fn] : callbacks)
    fn();
}
} // namespace

StopSubscription::~StopSubscription() {
  reset();
}

StopSubscription::StopSubscription(StopSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

StopSubscription& StopSubscription::operator=(StopSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void StopSubscription::reset() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    // Once raise has swapped the map out there is nothing to erase here, and a callback it already
    // took still runs.
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

StopSender::StopSender() : state_(std::make_shared<detail::StopState>()) {}

StopSender::~StopSender() {
  raise(state_);
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    raise(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void StopSender::stop() {
  raise(state_);
}

StopReceiver StopSender::receiver() const {
  return StopReceiver(state_);
}

bool StopReceiver::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

StopSubscription StopReceiver::on_stop(std::function<void()> fn) const {
  StopSubscription subscription;
  {
    std::lock_guard lock(state_->mutex);
    // The flag test and the insertion share one lock, so a callback is either in the map before
    // raise swaps it or runs below; none is lost.
    if (!state_->stopped) {
      subscription.state_ = state_;
      subscription.id_ = state_->next_id++;
      state_->callbacks.emplace(subscription.id_, std::move(fn));
      return subscription;
    }
  }
  fn();
  return subscription;
}

void Permit::release() {
  // Emptying owner_ first makes a second release do nothing.
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Permits> Permits::make(std::size_t count) {
  return std::make_shared<Permits>(count);
}

std::optional<Permit> Permits::try_take() {
  std::size_t free = free_.load(std::memory_order_relaxed);
  // A failed exchange reloads free, so with one permit left and two takers the loser sees 0 and
  // leaves with nothing.
  while (free > 0)
    if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel))
      return Permit(shared_from_this());
  return std::nullopt;
}

std::size_t Permits::available() const {
  return free_.load(std::memory_order_acquire);
}

void Permits::give_back() {
  free_.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace rt
