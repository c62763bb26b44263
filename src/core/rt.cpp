/*
 * Runs queued callables on growing thread pools and counts them so that shutdown knows what to
 * wait for. An item enters through spawn, spawn_blocking or spawn_on, is wrapped so that its end
 * reaches finished(), and waits in a Pool's queue for a worker. The counters under idle_mutex_
 * decide when Runtime's wait_idle() and stop() may go on. Timers bypass both pools and counters,
 * as their callbacks run on the I/O threads.
 */
#include "core/rt.h"

#include <boost/asio/steady_timer.hpp>

#include <cassert>

#include <pthread.h>

namespace rt {

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

Broadcast::Listener::~Listener() {
  std::lock_guard lock(owner_->mutex_);
  // Firing leaves entries in the list, so this is the one place a listener is removed.
  std::erase_if(owner_->listeners_, [this](const auto& entry) { return entry.first == id_; });
}

Broadcast::Listener Broadcast::listen() {
  std::lock_guard lock(mutex_);
  CancelFlag flag;
  listeners_.emplace_back(++next_, flag);
  return Listener(*this, next_, std::move(flag));
}

void Broadcast::fire() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, flag] : listeners_)
    flag.cancel();
}

void CancelFlag::cancel() const {
  {
    // Taking the lock orders the store before a waiter's predicate check.
    std::lock_guard lock(state_->mutex);
    state_->raised.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
}

bool CancelFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The result is the predicate's final value, so a zero timeout just reports the current state.
  return state_->cv.wait_for(lock, timeout, [&] { return cancelled(); });
}

Pool::Pool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

Pool::~Pool() {
  stop();
}

bool Pool::submit(Work work) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(work));
  // A woken worker counts as idle until it retakes the lock, so idle workers are compared with
  // queued items. With one idle worker and two quick submits, the second sees 1 < 2 and starts a
  // thread.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
    // Linux limits thread names to 15 characters plus the terminator and rejects longer ones.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

void Pool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return; // stopping and drained
    Work work = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is released, so wait_idle() never finds the item neither queued nor
    // running.
    ++running_;
    lock.unlock();
    work();
    work = nullptr; // release captures before the item counts as done
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

void Pool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

void Pool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining happens on a local list without the lock, which workers need to drain the queue. A
    // later stop() finds no threads to join.
    threads.swap(threads_);
  }
  // Workers run what is still queued before they see the stop.
  work_cv_.notify_all();
  for (auto& t : threads) {
    // A pool is stopped by its owner, never from one of its own items.
    assert(t.get_id() != std::this_thread::get_id());
    if (t.joinable()) t.join();
  }
}

std::size_t Pool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

SerialExecutor::SerialExecutor(std::string name) : pool_(std::move(name), 1) {}

SerialExecutor::~SerialExecutor() {
  stop();
}

bool SerialExecutor::post(Work work) {
  return pool_.submit(std::move(work));
}

Runtime::Runtime(Options options)
    : blocking_("rt-blocking", options.blocking_threads),
      io_work_(boost::asio::make_work_guard(io_)), tasks_("rt-task", options.task_threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
    io_threads_.emplace_back([this] { io_.run(); });
    pthread_setname_np(io_threads_.back().native_handle(), "rt-io");
  }
}

Runtime::~Runtime() {
  stop();
}

bool Runtime::spawn(Work work) {
  return submit(tasks_, std::move(work));
}

bool Runtime::spawn_blocking(Work work) {
  return submit(blocking_, std::move(work));
}

bool Runtime::submit(Pool& pool, Work work) {
  {
    std::lock_guard lock(idle_mutex_);
    // Counted before the hand-over, because the item may finish before submit() returns and would
    // otherwise take the count below zero.
    ++outstanding_;
  }
  bool accepted = pool.submit([this, work = std::move(work)]() mutable {
    work();
    work = nullptr;
    finished();
  });
  if (!accepted) finished();
  return accepted;
}

bool Runtime::spawn_on(Pool& pool, Work work) {
  {
    std::lock_guard lock(idle_mutex_);
    // stop() raises the flag under this same mutex, so an item is either refused here or counted
    // before stop() checks foreign_.
    if (stop_flag_.cancelled()) return false;
    ++outstanding_;
    ++foreign_;
  }
  bool accepted = pool.submit([this, work = std::move(work)]() mutable {
    work();
    work = nullptr;
    finished(true);
  });
  if (!accepted) finished(true);
  return accepted;
}

void Runtime::finished(bool foreign) {
  std::lock_guard lock(idle_mutex_);
  if (foreign) --foreign_;
  // Notified on every foreign end too: stop() waits for those alone.
  if (--outstanding_ == 0 || foreign) idle_cv_.notify_all();
}

Timer Runtime::after(std::chrono::milliseconds delay, Work fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The Asio timer belongs to its handler alone, so it is only touched on the
  // I/O threads and goes with the I/O context when the runtime stops.
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
  auto callback = std::make_shared<Work>(std::move(fn));
  // The handler holds its own timer, keeping it alive until expiry. Timer::cancel() only sets a
  // flag: the wait still runs its full delay, then returns without calling back.
  timer->async_wait(
      [timer, callback, cancelled, flag = stop_flag_](const boost::system::error_code& ec) {
        if (ec || cancelled->load(std::memory_order_acquire) || flag.cancelled()) return;
        (*callback)();
      });
  return Timer(cancelled);
}

void Runtime::wait_idle() {
  std::unique_lock lock(idle_mutex_);
  // Includes spawn_on items. An item that calls this waits for itself and never returns.
  idle_cv_.wait(lock, [&] { return outstanding_ == 0; });
}

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    {
      std::unique_lock lock(idle_mutex_);
      stop_flag_.cancel();
      // Work on other pools may still read what the runtime's owner holds.
      idle_cv_.wait(lock, [&] { return foreign_ == 0; });
    }
    // Tasks drain while the blocking pool still accepts work, so a task inside run_blocking() can
    // get its result from there.
    tasks_.stop();
    io_work_.reset();
    // Makes run() return without waiting for pending timers.
    io_.stop();
    for (auto& t : io_threads_)
      if (t.joinable()) t.join();
    blocking_.stop();
  });
}

} // namespace rt
