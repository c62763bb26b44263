/*
 * Checks how streamed bytes become lines, how a wait for a result ends, and how a cancel reaches
 * running work. The line tests push chunks into one buffer, which keeps an unfinished line between
 * pushes until a line feed or `finish` releases it. The wait tests measure real elapsed time, so
 * their bounds leave slack for scheduling. The registry tests tie each entry to a guard's
 * lifetime, with several guards allowed under one key.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/state.h"
#include "ollama/cancel.h"
#include "ollama/stream.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LineBuf, SplitsAndDecodes) {
  ollama::LineBuf lines;
  EXPECT_TRUE(lines.push("data: {\"t\":\"caf").empty());
  EXPECT_TRUE(lines.push("\xC3").empty()); // the first byte of "é"
  // The first byte completes the split "é". The carriage return is dropped and the empty and blank
  // lines are skipped, while "rest" has no line feed yet and stays buffered.
  EXPECT_EQ(lines.push("\xA9\"}\r\n\n  \nnext\nrest"),
            (std::vector<std::string>{"data: {\"t\":\"café\"}", "next"}));
  EXPECT_EQ(lines.finish(), "rest");
  EXPECT_EQ(lines.finish(), std::nullopt);

  // The buffer is usable again after `finish`. A byte that can never be UTF-8 becomes U+FFFD, and
  // the text around it survives.
  EXPECT_EQ(lines.push("bad \xFF byte\n"), (std::vector<std::string>{"bad \xEF\xBF\xBD byte"}));
  EXPECT_TRUE(lines.push(" \r\n").empty());
  lines.push("   ");
  EXPECT_EQ(lines.finish(), std::nullopt);
}

TEST(LineBuf, LinesUpToTheLimit) {
  const std::string mib(1 << 20, 'a');
  {
    // Exactly the limit, line feed aside, in 1 MiB pushes: one line.
    ollama::LineBuf lines;
    // 64 pushes of 1,048,576 bytes make 67,108,864, which the size check below equates with
    // `kMaxLine`.
    for (int i = 0; i < 64; ++i)
      EXPECT_TRUE(lines.push(mib).empty());
    auto done = lines.push("\nnext\n");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].size(), ollama::kMaxLine);
    EXPECT_EQ(done[1], "next");
    EXPECT_FALSE(lines.overflowed());
  }
  {
    // One byte more overflows, whether the line is pushed in parts or whole.
    ollama::LineBuf lines;
    for (int i = 0; i < 64; ++i)
      lines.push(mib);
    EXPECT_TRUE(lines.push("a\nnext\n").empty());
    EXPECT_TRUE(lines.overflowed());
    // Overflow is sticky: later complete lines are dropped too, and `finish` has nothing to give.
    EXPECT_TRUE(lines.push("more\n").empty());
    EXPECT_EQ(lines.finish(), std::nullopt);

    ollama::LineBuf whole;
    // Lines completed before the overlong one are still returned, even from the same push.
    EXPECT_EQ(whole.push("first\n" + std::string(ollama::kMaxLine + 1, 'b') + "\nnext\n"),
              std::vector<std::string>{"first"});
    EXPECT_TRUE(whole.overflowed());
  }
}

// A result that arrives after `delay`, counting how often it was asked for.
struct Pending {
  Clock::time_point ready;
  int polls = 0;
  std::optional<int> operator()(std::chrono::milliseconds up_to) {
    ++polls;
    const auto deadline = Clock::now() + up_to;
    // Sleeps to whichever comes first, so a result due in 30 ms returns then even if `up_to` is
    // longer.
    std::this_thread::sleep_until(std::min(deadline, ready));
    if (Clock::now() >= ready) return 7;
    return std::nullopt;
  }
};

TEST(Wait, Outcomes) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Pending soon{Clock::now() + 30ms};
  auto start = Clock::now();
  auto result = ollama::wait(std::ref(soon), flag, 5s);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 7);
  EXPECT_LT(Clock::now() - start, 150ms) << "a result does not wait for the tick";

  Pending never{Clock::now() + 1h};
  start = Clock::now();
  EXPECT_TRUE(std::holds_alternative<ollama::TimedOut>(ollama::wait(std::ref(never), flag, 300ms)));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 600ms);

  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    flag->store(true);
  });
  start = Clock::now();
  EXPECT_TRUE(std::holds_alternative<ollama::Cancelled>(ollama::wait(std::ref(never), flag, 5s)));
  // The flag rises about 100 ms in, which leaves some 250 ms for the wait to notice it.
  EXPECT_LT(Clock::now() - start, 350ms);
  raiser.join();

  // A raised flag: the result is never asked for.
  Pending unasked{Clock::now()};
  // `flag` is still raised from the case above. `std::ref` makes the wait use this object, since
  // polls counted in a copy would not show here.
  EXPECT_TRUE(std::holds_alternative<ollama::Cancelled>(ollama::wait(std::ref(unasked), flag, 5s)));
  EXPECT_EQ(unasked.polls, 0);
  // When the limit has passed at a tick, the wait times out even with the flag raised.
  Pending late{Clock::now() + 1h};
  auto raised_late = std::make_shared<std::atomic<bool>>(false);
  auto poll = [&](std::chrono::milliseconds d) {
    auto got = late(d);
    // Raised only after the poll has slept. The first poll must therefore use up the whole 100 ms,
    // as a shorter one would leave a raised flag with time remaining, which counts as cancelled.
    raised_late->store(true);
    return got;
  };
  EXPECT_TRUE(std::holds_alternative<ollama::TimedOut>(ollama::wait(poll, raised_late, 100ms)));
}

TEST(CancelRegistry, GuardsUnderOneKey) {
  state::AppState app;
  app.cancels = std::make_shared<ollama::CancelRegistry>();
  ollama::set_cancel(app, "c1"); // nothing registered: changes nothing
  EXPECT_TRUE(app.cancels->empty());
  {
    ollama::CancelGuard first(app, "c1");
    EXPECT_FALSE(first.cancelled()) << "an earlier cancel does not reach a later run";
    {
      ollama::CancelGuard second(app, "c1");
      ollama::CancelGuard other(app, "c2");
      EXPECT_EQ(app.cancels->count("c1"), 2u);
      ollama::set_cancel(app, "c1");
      EXPECT_TRUE(first.cancelled());
      EXPECT_TRUE(second.cancelled());
      EXPECT_FALSE(other.cancelled());
    }
    // Ending `second` takes the count from 2 to 1, so a guard removes its own entry and not
    // everything under the key.
    EXPECT_EQ(app.cancels->count("c1"), 1u) << "the first run keeps its entry";
    EXPECT_EQ(app.cancels->count("c2"), 0u);
  }
  EXPECT_TRUE(app.cancels->empty());

  // The second run's end leaves the first one cancellable.
  ollama::CancelGuard first(app, "c1");
  // The optional lets the later guard end while the earlier one lives on, which plain scoping in
  // one block would not allow.
  std::optional<ollama::CancelGuard> second(std::in_place, app, "c1");
  second.reset();
  ollama::set_cancel(app, "c1");
  EXPECT_TRUE(first.cancelled());
}

} // namespace
