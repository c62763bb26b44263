// The asynchronous runtime shared by every subsystem.
//
// Plain threads and callbacks on Boost.Asio: a task pool for command tasks and
// long-running work (its bodies may block on network I/O, so it grows a thread
// whenever every worker is busy), a blocking pool for file, git and database
// work, timers on an Asio I/O context, cancel flags, a closable queue and a
// serial executor for work that must run one item at a time.
//
// Shutdown: `Runtime::stop()` raises the runtime's stop flag, refuses new work,
// lets every accepted item finish, and joins the task pool, then the timer
// threads, then the blocking pool (the reverse of their start). No thread
// outlives the runtime.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

using Work = std::move_only_function<void()>;

// A shared stop request. Copies share one flag; waiters wake when it is raised.
class CancelFlag {
public:
  CancelFlag();
  void cancel() const;
  bool cancelled() const { return state_->raised.load(std::memory_order_acquire); }
  explicit operator bool() const { return cancelled(); }
  // Waits up to `timeout`; true when the flag was raised (then at once).
  bool wait_for(std::chrono::milliseconds timeout) const;
  // The flag itself, for code that polls an atomic (net::Request::cancel);
  // valid while a copy of this flag lives.
  const std::atomic<bool>* raised() const { return &state_->raised; }

private:
  struct State {
    std::atomic<bool> raised = false;
    std::mutex mutex;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_;
};

// A notification that stops everything waiting on it at the moment it fires
// and remembers nothing: each waiter listens with a fresh flag, which `fire`
// raises; a listener made after the firing is not affected.
class Broadcast {
public:
  class Listener {
  public:
    Listener(Broadcast& owner, std::uint64_t id, CancelFlag flag)
        : owner_(&owner), id_(id), flag_(std::move(flag)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();
    const CancelFlag& flag() const { return flag_; }

  private:
    Broadcast* owner_;
    std::uint64_t id_;
    CancelFlag flag_;
  };

  // The listener must not outlive the broadcast.
  Listener listen();
  void fire();

private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, CancelFlag>> listeners_;
};

// A multi-producer, multi-consumer FIFO that can be closed. Receivers drain
// what was sent before the close, then get nullopt.
template <class T> class Queue {
public:
  // False when the queue is closed; the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }
  // nullopt on time-out as well as on a closed, drained queue.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    return value;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A thread pool that starts a new worker whenever an item arrives and no worker
// is idle, up to `max_threads`; beyond that items wait in order.
class Pool {
public:
  Pool(std::string name, std::size_t max_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // False once stop() began; the item is then dropped unrun.
  bool submit(Work work);
  // Waits until nothing is queued or running.
  void wait_idle();
  // Refuses new items, runs the queued ones, joins the workers.
  void stop();
  std::size_t threads() const;

private:
  void worker();
  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Work> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Runs posted items one at a time, in the order posted, on one thread of its own.
class SerialExecutor {
public:
  explicit SerialExecutor(std::string name = "serial");
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  bool post(Work work);
  void wait_idle() { pool_.wait_idle(); }
  void stop() { pool_.stop(); }

private:
  Pool pool_;
};

class Timer;

struct Options {
  // Workers of the task pool; tasks may block, so this is generous.
  std::size_t task_threads = 256;
  std::size_t blocking_threads = 512;
  std::size_t io_threads = 2;
};

class Runtime {
public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; false (and nothing runs) once the runtime is stopping.
  bool spawn(Work work);
  bool spawn_blocking(Work work);
  // Runs `work` on a pool of the caller's, counted as the runtime's own work:
  // stop() waits for it before the runtime's pools stop. False (and nothing
  // runs) once the runtime is stopping.
  bool spawn_on(Pool& pool, Work work);

  // Runs `fn` on the blocking pool and waits for its result. When the runtime
  // is stopping it runs on the calling thread instead, so a caller always gets
  // its result.
  template <class F> std::invoke_result_t<F&> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(fn));
    std::future<R> result = task.get_future();
    auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
    if (!spawn_blocking([shared] { (*shared)(); })) (*shared)();
    return result.get();
  }

  // Calls `fn` on a timer thread after `delay` unless the timer is cancelled
  // or the runtime stops first. Keep `fn` short; post longer work as a task.
  Timer after(std::chrono::milliseconds delay, Work fn);

  // Raised by stop(); long work polls it or waits on it.
  const CancelFlag& stopping() const { return stop_flag_; }
  boost::asio::io_context& io() { return io_; }

  // Waits until the task and blocking pools have nothing queued or running.
  void wait_idle();
  void stop();

private:
  bool submit(Pool& pool, Work work);
  void finished(bool foreign = false);

  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::size_t outstanding_ = 0;
  std::size_t foreign_ = 0;
  CancelFlag stop_flag_;
  Pool blocking_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::vector<std::thread> io_threads_;
  Pool tasks_;
  std::once_flag stopped_;
};

// A pending timer; cancel() before it fires and its callback never runs. The
// handle may outlive the runtime.
class Timer {
public:
  Timer() = default;
  void cancel() const {
    if (cancelled_) cancelled_->store(true, std::memory_order_release);
  }

private:
  friend class Runtime;
  explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

} // namespace rt
