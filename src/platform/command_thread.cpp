/*
 * Queues jobs under a mutex for one worker thread, which runs them in turn and empties the queue
 * before the destructor's join returns.
 */
#include "platform/command_thread.h"

namespace platform {

CommandThread::CommandThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

CommandThread::~CommandThread() {
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
}

void CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Counted before the lock is released, so the worker cannot finish this job and decrement
    // first.
    ++unfinished_;
  }
  ++posted_;
  wake_.notify_one();
}

std::function<void(std::function<void()>)> CommandThread::executor() {
  return [this](std::function<void()> job) { post(std::move(job)); };
}

void CommandThread::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (jobs_.empty()) return; // stopped and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a job may itself post another.
    job();
    --unfinished_;
  }
}

} // namespace platform
