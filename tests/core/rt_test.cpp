/*
 * Drives the runtime, its timers, the cancel flag, the queue and the serial executor with real
 * threads and real time. Atomics and count-downs record what the work did, and the tests read them
 * once the work is known to have ended. Waits on a count-down or flag carry a time limit, so a
 * missed wake-up shows as a false result. Short sleeps only steer which thread gets there first.
 */
#include "core/rt.h"

#include <gtest/gtest.h>

#include "countdown.h"
#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Runtime, TasksThatBlockRunAtOnceAndPoolGrows) {
  rt::Runtime runtime;
  // Each task waits for all the others: only a pool that runs them at once ends.
  constexpr int kTasks = 12;
  // With only 4 threads, the first four tasks would time out after 10 s without adding to met,
  // leaving it below 12.
  CountDown all_started(kTasks);
  std::atomic<int> met = 0;
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(runtime.spawn([&] {
      all_started.count_down();
      if (all_started.wait_for(10s)) ++met;
    }));
  // The tasks refer to locals that are destroyed before the runtime, so they must have ended here.
  runtime.wait_idle();
  EXPECT_EQ(met, kTasks);
}

TEST(Runtime, RunBlockingReturnsTheResultAndRunsInlineAfterStop) {
  rt::Runtime runtime;
  auto pool_thread = runtime.run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  runtime.stop();
  EXPECT_FALSE(runtime.spawn([] {}));
  EXPECT_FALSE(runtime.spawn_blocking([] {}));
  // Equal thread ids show that the call ran on the caller's own thread, as the pool no longer
  // takes work.
  EXPECT_EQ(runtime.run_blocking([] { return std::this_thread::get_id(); }),
            std::this_thread::get_id());
}

TEST(Runtime, StopRaisesTheFlagAndFinishesAcceptedWork) {
  std::atomic<bool> saw_stop = false;
  std::atomic<int> ran = 0;
  {
    rt::Runtime runtime;
    ASSERT_TRUE(runtime.spawn([&] {
      // Long work ends when the runtime stops.
      saw_stop = runtime.stopping().wait_for(30s);
    }));
    for (int i = 0; i < 50; ++i)
      runtime.spawn_blocking([&] { ++ran; });
    // Gives the long task time to be inside its wait when stop() raises the flag.
    std::this_thread::sleep_for(20ms);
    runtime.stop();
    EXPECT_TRUE(runtime.stopping().cancelled());
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(ran, 50);
}

// Work on a pool of the caller's counts as the runtime's: stop() returns only
// once it ended, so what its owner frees after stop() is not read late.
TEST(Runtime, StopWaitsForItsWorkOnOtherPools) {
  rt::Pool own("own", 2);
  std::atomic<bool> ended = false;
  {
    rt::Runtime runtime;
    // Makes sure the task is already running when stop() is called.
    CountDown started(1);
    ASSERT_TRUE(runtime.spawn_on(own, [&] {
      started.count_down();
      // Long enough that a stop() which did not wait would return with ended still false.
      std::this_thread::sleep_for(200ms);
      ended = true;
    }));
    ASSERT_TRUE(started.wait_for(10s));
    runtime.stop();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(runtime.spawn_on(own, [] {}));
  }
  own.stop();
}

TEST(Runtime, TimersFireUnlessCancelled) {
  rt::Runtime runtime;
  CountDown fired(1);
  std::atomic<bool> cancelled_ran = false;
  rt::Timer cancelled = runtime.after(50ms, [&] { cancelled_ran = true; });
  cancelled.cancel();
  auto start = std::chrono::steady_clock::now();
  // The returned timer is dropped at once, and the callback must still fire.
  runtime.after(30ms, [&] { fired.count_down(); });
  ASSERT_TRUE(fired.wait_for(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // At least 110 ms have passed after this, well beyond the cancelled timer's 50 ms.
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(cancelled_ran);
}

TEST(Runtime, PendingTimersDieWithTheRuntime) {
  std::atomic<bool> ran = false;
  {
    rt::Runtime runtime;
    runtime.after(10s, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(CancelFlag, CopiesShareOneFlagAndWakeWaiters) {
  rt::CancelFlag flag;
  rt::CancelFlag copy = flag;
  EXPECT_FALSE(copy.wait_for(1ms));
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    flag.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(copy.wait_for(10s));
  // Ending well below the 10 s limit shows a wake-up, not a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(copy.cancelled());
  raiser.join();
}

TEST(Queue, KeepsOrderAcrossThreadsAndDrainsAfterClose) {
  rt::Queue<int> queue;
  std::thread producer([&] {
    for (int i = 0; i < 10000; ++i)
      queue.send(i);
    queue.close();
  });
  int expected = 0;
  // recv() gives an empty value only once the queue is closed and drained, which ends the loop.
  while (auto value = queue.recv())
    ASSERT_EQ(*value, expected++);
  EXPECT_EQ(expected, 10000);
  EXPECT_FALSE(queue.send(1));
  EXPECT_EQ(queue.recv_for(1ms), std::nullopt);
  producer.join();
}

TEST(SerialExecutor, RunsOneAtATimeInOrder) {
  rt::SerialExecutor serial;
  // Needs no lock because the executor runs one task at a time.
  std::vector<int> seen;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  for (int i = 0; i < 1000; ++i)
    serial.post([&, i] {
      // fetch_add returns the earlier value, so anything but 0 means another task is still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  serial.wait_idle();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
  serial.stop();
  EXPECT_FALSE(serial.post([] {}));
}

} // namespace
