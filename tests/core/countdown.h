// A latch with a timed wait, so a test fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class CountDown {
public:
  explicit CountDown(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--count_ <= 0) cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};
