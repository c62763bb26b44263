// The GTK thread's short wait for an inline call's answer: it ends at the
// expected answer or an interruption, never at a stale answer, and gives up
// at its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/gtk/answer_wait.h"

using platform::gtk::AnswerWait;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  bool answer_expected; // answer the ticket being waited for
  bool answer_stale;    // answer an earlier ticket only
  bool interrupt;
  bool done;
};

TEST(AnswerWait, EndsAtTheAnswerOrAnInterruptionAndNeverAtAStaleAnswer) {
  const Case cases[] = {
      {"answered late", true, false, false, true},
      {"interrupted", false, false, true, false},
      {"stale answer", false, true, false, false},
      {"nothing", false, false, false, false},
  };
  // Long enough that only a wait nothing ends runs to it.
  constexpr auto most = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWait wait;
    const auto stale = wait.expect();
    const auto ticket = wait.expect();
    // After the spin, so that the sleeping half is woken.
    std::jthread other([&] {
      std::this_thread::sleep_for(AnswerWait::kSpin * 2);
      if (c.answer_expected) wait.answered(ticket);
      if (c.answer_stale) wait.answered(stale);
      if (c.interrupt) wait.interrupt();
    });
    const auto start = Clock::now();
    EXPECT_EQ(wait.wait(most), c.done);
    const bool ended_early = Clock::now() - start < most;
    EXPECT_EQ(ended_early, c.done || c.interrupt);
  }
}

TEST(AnswerWait, GivesUpAtItsBound) {
  AnswerWait wait;
  wait.expect();
  const auto start = Clock::now();
  EXPECT_FALSE(wait.wait());
  EXPECT_GE(Clock::now() - start, AnswerWait::kMostWait);
}

TEST(AnswerWait, AnAnswerBeforeTheWaitBeginsEndsItAtOnce) {
  AnswerWait wait;
  wait.answered(wait.expect());
  const auto start = Clock::now();
  EXPECT_TRUE(wait.wait(std::chrono::seconds(2)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// A caller that blocked on the GTK thread before the call was expected still
// ends the wait, and once it is released waits run to their answer again.
TEST(AnswerWait, ABlockedCallerEndsWaitsUntilReleased) {
  AnswerWait wait;
  wait.interrupt();
  wait.expect();
  auto start = Clock::now();
  EXPECT_FALSE(wait.wait(std::chrono::seconds(2)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  wait.release();
  wait.expect();
  start = Clock::now();
  EXPECT_FALSE(wait.wait(std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

} // namespace
