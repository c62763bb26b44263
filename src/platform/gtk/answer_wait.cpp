#include "platform/gtk/answer_wait.h"

#include <thread>

namespace platform::gtk {

std::uint64_t AnswerWait::expect() {
  std::lock_guard lock(mutex_);
  done_ = false;
  awaited_ = ++last_;
  return last_;
}

void AnswerWait::answered(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    if (awaited_ != ticket) return;
    done_ = true;
  }
  woken_.notify_one();
}

void AnswerWait::interrupt() {
  {
    std::lock_guard lock(mutex_);
    ++blocked_;
  }
  woken_.notify_one();
}

void AnswerWait::release() {
  --blocked_;
}

bool AnswerWait::wait(std::chrono::microseconds most) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  while (!over() && Clock::now() - start < kSpin)
    std::this_thread::yield();
  std::unique_lock lock(mutex_);
  woken_.wait_until(lock, start + most, [&] { return over(); });
  awaited_ = 0;
  return done_;
}

} // namespace platform::gtk
