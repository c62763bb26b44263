// The GTK thread's short wait for the answer of a call it has just handed to
// the command thread, so that a quick answer goes out from the page's own
// message handler instead of a later turn of the loop. The wait ends at the
// answer, while another thread is blocked on work queued for the GTK thread
// (a command asking for a window), or after kMostWait; a later answer goes
// out as before. A command held back by a channel's unacknowledged messages
// keeps it to its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::gtk {

class AnswerWait {
public:
  // Spent polling before the wait sleeps: most inline commands answer within
  // it, and a sleeping thread takes longer to wake than that.
  static constexpr auto kSpin = std::chrono::microseconds(100);
  static constexpr auto kMostWait = std::chrono::milliseconds(1);

  // GTK thread: the ticket of the call about to be handed on.
  std::uint64_t expect();
  // Any thread: the call of `ticket` has its answer queued.
  void answered(std::uint64_t ticket);
  // Any thread: it blocks on work queued for the GTK thread from now until
  // release(); waits in progress or begun meanwhile end at once.
  void interrupt();
  void release();
  // GTK thread: waits for the expected answer, at most `most`; true when it
  // came.
  bool wait(std::chrono::microseconds most = kMostWait);

private:
  bool over() const { return done_.load() || blocked_.load() > 0; }

  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t last_ = 0;                // GTK thread only
  std::atomic<std::uint64_t> awaited_{0}; // 0: none
  std::atomic<bool> done_{false};
  std::atomic<int> blocked_{0}; // threads between interrupt() and release()
};

} // namespace platform::gtk
