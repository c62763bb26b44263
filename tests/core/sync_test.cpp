/*
 * Checks a stop signal that calls its subscribers once, and a counted set of permits that are
 * handed out without waiting. Both tie their state to object lifetime, so the tests move and
 * destroy holders and then look at the effect.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StopSignal, StopsOnceForEveryReceiverAndOnTheSendersEnd) {
  std::vector<int> calls;
  std::optional<rt::StopSender> sender(std::in_place);
  const rt::StopReceiver receiver = sender->receiver();
  auto first = receiver.on_stop([&] { calls.push_back(1); });
  auto dropped = receiver.on_stop([&] { calls.push_back(2); });
  dropped.reset(); // unsubscribed: never called
  EXPECT_FALSE(receiver.stopped());
  sender->stop();
  // The second stop() calls nobody again, so calls stays at {1}.
  sender->stop();
  EXPECT_TRUE(receiver.stopped());
  EXPECT_EQ(calls, std::vector<int>{1});
  // A late subscriber is called at once.
  auto late = receiver.on_stop([&] { calls.push_back(3); });
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  rt::StopSender other;
  const rt::StopReceiver watching = other.receiver();
  auto sub = watching.on_stop([&] { calls.push_back(4); });
  { rt::StopSender gone = std::move(other); } // the only sender goes: the signal closes
  // The moved-from `other` is still alive but does not hold the signal open.
  EXPECT_TRUE(watching.stopped());
  EXPECT_EQ(calls.back(), 4);
}

TEST(Permits, AreTriedNeverAwaitedAndComeBackWithTheirHolder) {
  auto permits = rt::Permits::make(2);
  auto a = permits->try_take();
  auto b = permits->try_take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits->try_take());
  rt::Permit moved = std::move(*a);
  a.reset(); // the moved-from permit holds nothing
  EXPECT_EQ(permits->available(), 0u);
  moved.release();
  // A second release gives nothing back: available goes from 0 to 1, not 2.
  moved.release();
  EXPECT_EQ(permits->available(), 1u);
  b.reset();
  EXPECT_EQ(permits->available(), 2u);
}

} // namespace
