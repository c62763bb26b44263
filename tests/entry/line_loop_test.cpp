/*
 * Runs the line loop over real pipes and compares the lines its handler saw with the bytes it
 * wrote. One thread feeds the input and another collects the output while the loop runs on the
 * calling thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "shell/line_loop.h"

namespace {

// Runs the loop over `input` and returns what it wrote, with the lines the
// handler saw.
struct LoopRun {
  std::vector<std::string> seen;
  std::string output;
};

LoopRun run_loop(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // A pipe holds a limited amount, so writing a line of over 1 MiB before the loop reads would
  // block for good.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Tells the loop that the input has ended.
    close(in[1]);
  });
  LoopRun run;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
      run.output.append(buf, static_cast<std::size_t>(n));
  });
  shell::serve_lines(in[0], out[1], [&](std::string_view line) -> std::optional<std::string> {
    run.seen.emplace_back(line);
    if (line.starts_with("quiet")) return std::nullopt;
    // The length includes the line feed, so "next\n" gives "r5".
    return "r" + std::to_string(line.size());
  });
  // Must come before joining the reader, whose read() returns 0 only when the write end is closed.
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  return run;
}

const std::string kTooLarge = std::string(shell::kTooLargeReply) + "\n";

TEST(LineLoop, LimitIsInclusive) {
  const std::string exact(shell::kMaxLine, 'x');
  auto run = run_loop(exact + "\n" + "next\n");
  ASSERT_EQ(run.seen.size(), 2u);
  EXPECT_EQ(run.seen[0].size(), shell::kMaxLine + 1); // handed over with its line feed
  // The limit leaves out the line feed: 1048576 bytes plus the feed give 1048577.
  EXPECT_EQ(run.output, "r1048577\nr5\n");
}

TEST(LineLoop, OverlongLineGetsOneReplyAndTheNextLineIsHandled) {
  const std::string over(shell::kMaxLine + 1, 'x');
  auto run = run_loop(over + "\nnext\n");
  EXPECT_EQ(run.seen, std::vector<std::string>{"next\n"});
  EXPECT_EQ(run.output, kTooLarge + "r5\n");

  // The rest of a long line is thrown away even when input ends inside it.
  auto cut = run_loop(std::string(3 * shell::kMaxLine, 'y'));
  EXPECT_TRUE(cut.seen.empty());
  EXPECT_EQ(cut.output, kTooLarge);
}

TEST(LineLoop, BlankLinesNotificationsLastLineAndUtf8) {
  auto run = run_loop("\n   \n\t\r\nquiet\nlast\xff");
  // Blank lines never reach the handler. The invalid last byte becomes the three-byte replacement
  // character, so "last" counts 4 + 3 = 7.
  EXPECT_EQ(run.seen, (std::vector<std::string>{"quiet\n", "last\xEF\xBF\xBD"}));
  EXPECT_EQ(run.output, "r7\n");
}

TEST(LineLoop, StopsWhenOutputIsClosed) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  // Otherwise writing to the closed pipe would kill the test process instead of returning an
  // error.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(write(in[1], "a\nb\nc\n", 6), 6);
  close(in[1]);
  int calls = 0;
  shell::serve_lines(in[0], out[1], [&](std::string_view) -> std::optional<std::string> {
    ++calls;
    return "reply";
  });
  // The first reply cannot be written, so "b" and "c" are not handled.
  EXPECT_EQ(calls, 1);
  close(in[0]);
  close(out[1]);
}

} // namespace
