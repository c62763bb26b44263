// Small synchronisation values shared across threads: a one-way stop signal
// with a sending and any number of receiving sides, and a counting semaphore
// whose permits are only ever tried, never awaited.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace rt {

namespace detail {
struct StopState;
}

class StopReceiver;

// Unsubscribes its callback when destroyed; movable.
class StopSubscription {
public:
  StopSubscription() = default;
  ~StopSubscription();
  StopSubscription(StopSubscription&& other) noexcept;
  StopSubscription& operator=(StopSubscription&& other) noexcept;
  StopSubscription(const StopSubscription&) = delete;
  StopSubscription& operator=(const StopSubscription&) = delete;
  void reset();

private:
  friend class StopReceiver;
  std::weak_ptr<detail::StopState> state_;
  std::uint64_t id_ = 0;
};

// The sending side. `stop()` ends the signal; so does the sender's
// destruction (the signal closes), so dropping the only sender stops every
// receiver. Move-only.
class StopSender {
public:
  StopSender();
  ~StopSender();
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  // Raises the signal once; later calls do nothing. Callbacks run on this
  // thread, outside every lock.
  void stop();
  StopReceiver receiver() const;

private:
  std::shared_ptr<detail::StopState> state_;
};

// A receiving side; copies share the signal.
class StopReceiver {
public:
  bool stopped() const;
  // Calls `fn` once when the signal stops: at once on this thread when it
  // already has, else on the stopping thread. Keep `fn` short (post work).
  [[nodiscard]] StopSubscription on_stop(std::function<void()> fn) const;

private:
  friend class StopSender;
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class Permits;

// One taken permit, returned when destroyed (or by `release()`). Move-only.
class Permit {
public:
  Permit() = default;
  ~Permit() { release(); }
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  void release();
  explicit operator bool() const { return owner_ != nullptr; }

private:
  friend class Permits;
  explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Permits> owner_;
};

// A counting semaphore shared by reference; each permit keeps it alive.
class Permits : public std::enable_shared_from_this<Permits> {
public:
  static std::shared_ptr<Permits> make(std::size_t count);
  // A permit when one is free; never waits.
  std::optional<Permit> try_take();
  std::size_t available() const;

  explicit Permits(std::size_t count) : free_(count) {}

private:
  friend class Permit;
  void give_back();
  std::atomic<std::size_t> free_;
};

} // namespace rt
