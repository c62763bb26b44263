// One thread that runs posted jobs one at a time, in the order posted: the
// serial command thread of inline commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class CommandThread {
public:
  CommandThread();
  // Runs the jobs already posted, then joins the thread.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void post(std::function<void()> job);
  // The executor form the dispatcher takes.
  std::function<void(std::function<void()>)> executor();
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // How many jobs were posted so far.
  std::uint64_t posted() const { return posted_.load(); }
  // True when no job is queued or running.
  bool idle() const { return unfinished_.load() == 0; }

private:
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<std::size_t> unfinished_{0};
  std::jthread thread_;
};

} // namespace platform
