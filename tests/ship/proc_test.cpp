// The runner on real child processes.
#include <gtest/gtest.h>

#include "support/process.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "proc/child.h"
#include "ship/core.h"
#include "ship/proc.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A run that could not start fails the test here and gives an empty Out, so callers can read the
// result without checking it first. The time-out is in seconds.
ship::proc::Out run_sh(const std::string& script, std::uint64_t timeout = 10) {
  auto out = ship::proc::run("sh", "/", {"-c", script}, ship::core::kGitEnv, timeout);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : ship::proc::Out{};
}

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool alive(int pid) {
  // The line reads "42 (sh) S ...", with the state two places after the closing bracket. The name
  // may itself hold brackets or spaces, hence the search from the end. Text without a bracket
  // counts as not alive.
  const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Runner, AMissingProgramIsToldApart) {
  auto missing = ship::proc::run("no-such-prog-zz", "/", {}, ship::core::kGitEnv, 5);
  EXPECT_EQ(missing.error(), "no-such-prog-zz is not installed (or is not on the PATH).");
  support::TempDir dir;
  // The system gives the same "No such file or directory" for a missing folder as for a missing
  // program, so this must not be reported as sh not being installed.
  auto bad_dir = ship::proc::run("sh", dir / "gone", {"-c", "true"}, ship::core::kGitEnv, 5);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error(), "Could not run sh: No such file or directory");
}

TEST(Runner, OutputsStatusAndEnvironment) {
  // Covers a zero byte kept in the output, a bad byte on the error side turned into U+FFFD, and
  // LC_ALL=C with GIT_EDITOR=true printed as "Ctrue". With no input given, read meets the end at
  // once and x stays empty; otherwise it would wait for the time-out.
  auto out = run_sh("printf 'a\\0b'; printf 'bad \\377' >&2; echo \"$LC_ALL$GIT_EDITOR\"; read x; "
                    "echo \"[$x]\"; exit 3");
  EXPECT_EQ(out.std_out, std::string("a\0bCtrue\n[]\n", 12));
  EXPECT_EQ(out.std_err, "bad \xEF\xBF\xBD");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(run_sh("true").ok);
}

TEST(Runner, ATimeOutKillsTheWholeGroup) {
  const auto start = Clock::now();
  // The shell stays in the second sleep, so the time-out strikes while a background process of the
  // same group runs too. Its id is the only output.
  auto out = run_sh("sleep 30 & echo $! ; sleep 30", 1);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.std_err.ends_with("\n[sh ran longer than 1 s and was stopped]")) << out.std_err;
  EXPECT_LT(took, 1300ms);
  EXPECT_GE(took, 1000ms);
  const int background = std::stoi(out.std_out);
  // A killed process may take a moment to go, so it gets up to 100 times 10 ms, one second in all.
  for (int i = 0; i < 100 && alive(background); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(background));
}

// One second for both pipes together; then the group, holder included, goes.
TEST(Runner, ABackgroundProcessHoldingThePipesDelaysByAtMostOneSecond) {
  const auto start = Clock::now();
  // The shell ends at once, but the sleep has inherited both pipes and keeps them open, so their
  // end does not come for 5 s. Its id goes to the error side, apart from the text checked below.
  auto out = run_sh("echo started; sleep 5 & echo $! >&2");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.std_out.starts_with("started\n")) << out.std_out;
  EXPECT_GE(took, 900ms);
  // A second for each pipe in turn would take 2 s and fail here.
  EXPECT_LT(took, 1600ms);
  EXPECT_TRUE(support::process_ends(std::stoi(out.std_err))) << "the holder survived";
}

TEST(Runner, OutputPastEightMebibytesIsCutWhileTheChildRunsOn) {
  // 9,000,000 bytes are more than the 8,388,608 kept. The rest must still be read and dropped, or
  // head would block on a full pipe and "done" would never come.
  auto out = run_sh("head -c 9000000 /dev/zero; echo done >&2");
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.out_cut);
  EXPECT_GE(out.std_out.size(), 8u * 1024 * 1024);
  // Leaves 8192 bytes of room, so the cut need not fall exactly on the limit.
  EXPECT_LE(out.std_out.size(), 8u * 1024 * 1024 + 8192);
  EXPECT_EQ(out.std_err, "done\n");
}

TEST(Runner, OutputKeptUpToALimitCanStopTheChildThere) {
  const auto start = Clock::now();
  // Endless output: only stopping it at the limit ends the child before its time-out.
  auto out = ship::proc::run("yes", "/", {}, ship::core::kGitEnv, 20,
                             {.bytes = 100'000, .then_stop = true});
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(Clock::now() - start, 5s);
  // A child stopped at the limit does not count as having succeeded, though its output up to there
  // is kept.
  EXPECT_FALSE(out->ok);
  EXPECT_GE(out->std_out.size(), 100'000u);
  EXPECT_LT(out->std_out.size(), 100'000u + 8192u);
  EXPECT_EQ(out->std_out.substr(0, 4), "y\ny\n");
  // Shorter output is read to its end.
  auto short_out = ship::proc::run("sh", "/", {"-c", "echo hi"}, ship::core::kGitEnv, 20,
                                   {.bytes = 100'000, .then_stop = true});
  ASSERT_TRUE(short_out);
  EXPECT_TRUE(short_out->ok);
  EXPECT_EQ(short_out->std_out, "hi\n");
}

TEST(Runner, InputIsWrittenWhileBothOutputsAreRead) {
  // 40,000 lines, 4 MB: a runner that wrote all of it before reading would
  // wait on a full input pipe while the child waits on a full output pipe.
  std::string lines;
  // Each line is 84 + 6 + 5 + 4 + 1 = 100 bytes, newline included.
  for (int i = 0; i < 40'000; ++i)
    lines += fmt::format("{}/file-{:05}.txt\n", std::string(84, 'p'), i);
  // With head, nearly 4 MB find no reader, and the broken pipe must not turn a good exit into a
  // failure. With wc the input is empty and must still be closed, or wc would wait for more.
  struct Case {
    std::string script;
    std::string input;
    std::string out, err;
  } cases[] = {
      {"tee /dev/stderr", lines, lines, lines},
      // A child that stops reading, or never starts, ends as usual.
      {"head -c 1000", lines, lines.substr(0, 1000), ""},
      {"echo done", lines, "done\n", ""},
      {"wc -c", "", "0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = Clock::now();
    auto out = ship::proc::run("sh", "/", {"-c", c.script}, ship::core::kGitEnv, 20, {},
                               ship::proc::Hooks::off, c.input);
    ASSERT_TRUE(out) << out.error();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(out->ok) << out->std_err.substr(0, 200);
    EXPECT_EQ(out->std_out.size(), c.out.size());
    // Compared as a plain true or false, so that a mismatch does not print megabytes; the sizes
    // above give the first hint.
    EXPECT_TRUE(out->std_out == c.out);
    EXPECT_TRUE(out->std_err == c.err);
  }
}

TEST(Child, DestroyingARunningChildKillsItsGroup) {
  // Kept outside the block, because the check comes after the child object is gone.
  int pid = -1;
  {
    auto child = proc::Child::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    // The outer result tells whether waiting worked; the inner one is empty while the child still
    // runs.
    auto exit = child->wait_for(50ms);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(*exit);
  }
  // Checked without any waiting, so the child must have ended by the time the destructor returns.
  EXPECT_FALSE(alive(pid));
  auto quick = proc::Child::spawn({.program = "sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(quick);
  auto exit = quick->wait_for(5s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->code, 7);
}

} // namespace

namespace {

TEST(StreamingChild, LinesBothWaysAndOverlongLinesCut) {
  // The script prints three lines, then cat echoes its input until that is closed, and "last"
  // follows without a newline.
  auto child = ::proc::Child::spawn({.program = "sh",
                                     .args = {"-c", "printf 'a\\r\\n123456789\\nxy\\n'; "
                                                    "echo err >&2; cat; printf last"},
                                     .streaming = true});
  ASSERT_TRUE(child);
  auto input = child->take_input();
  // Lines are cut to 4 bytes. "123456789" gives "1234" and its rest is dropped, so the next line
  // read is "xy". The carriage return before a newline goes too.
  auto output = child->take_output(4);
  auto errors = child->take_errors();
  EXPECT_FALSE(child->take_input()); // handed out once
  EXPECT_EQ(output.next(), std::optional<std::string>("a"));
  EXPECT_EQ(output.next(), std::optional<std::string>("1234"));
  EXPECT_EQ(output.next(), std::optional<std::string>("xy"));
  EXPECT_EQ(errors.next(), std::optional<std::string>("err"));
  // The line comes back through cat while the input is still open, so neither side may hold it
  // back until the end.
  ASSERT_EQ(input.write_all("echo\n", 1s).status, ::proc::Input::Written::Ok);
  EXPECT_EQ(output.next(), std::optional<std::string>("echo"));
  // Ends cat. Without it the script would not go on to "last", and the next read would wait.
  input.close();
  EXPECT_EQ(output.next(), std::optional<std::string>("last"));
  EXPECT_EQ(output.next(), std::nullopt);
  EXPECT_EQ(errors.next(), std::nullopt);
  auto exit = child->wait_for(5s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_TRUE((*exit)->success());
}

TEST(StreamingChild, AWriteNobodyReadsStalls) {
  std::signal(SIGPIPE, SIG_IGN); // the broken pipe is reported, not raised
  auto child = ::proc::Child::spawn({.program = "sleep", .args = {"30"}, .streaming = true});
  ASSERT_TRUE(child);
  auto input = child->take_input();
  const auto began = Clock::now();
  // 1 MiB is far more than a Linux pipe usually holds, 64 KiB, and sleep reads nothing, so the
  // write gets stuck partway and gives up after 300 ms.
  auto written = input.write_all(std::string(1 << 20, 'x'), 300ms);
  EXPECT_EQ(written.status, ::proc::Input::Written::Stalled);
  EXPECT_LT(Clock::now() - began, 5s);
  // With the group gone the pipe has no reading end, so the next write fails with EPIPE instead of
  // stalling.
  child->kill_group();
  auto broken = input.write_all(std::string(1 << 20, 'x'), 300ms);
  EXPECT_EQ(broken.status, ::proc::Input::Written::Failed);
  EXPECT_EQ(broken.error, EPIPE);
}

// Files a model may write in a project folder can make it look like a bare
// repository with a configuration of its own; git run by us never takes it.
TEST(Runner, GitTakesNoBareRepositoryFoundInAFolder) {
  support::GitRepo repo;
  support::TempDir marks("ship-bare");
  const fs::path sub = repo / "sub";
  fs::create_directories(sub / "objects");
  fs::create_directories(sub / "refs");
  support::write_file(sub / "HEAD", "ref: refs/heads/main\n");
  // The alias st runs a shell command that leaves a file in a separate folder, which shows whether
  // git read this configuration.
  support::write_file(sub / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n"
                                      "[alias]\n\tst = !touch " +
                                          (marks / "ran").string() + "\n");
  // This must run the alias: only then does the missing file further down say anything about the
  // runner.
  const auto planted = repo.git_result({"st"}, sub); // the user's own git, as a control
  ASSERT_TRUE(fs::exists(marks / "ran")) << planted.err;
  // Cleared so that a file found later can come only from the runner's git.
  fs::remove(marks / "ran");
  auto out = ship::proc::run("git", sub, {"st"}, ship::core::kGitEnv, 10);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->ok);
  EXPECT_FALSE(fs::exists(marks / "ran"));
  // Git must fail here as well, and not fall back to the repository in the folder above.
  auto top = ship::proc::run("git", sub, {"rev-parse", "--git-dir"}, ship::core::kGitEnv, 10);
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->ok) << top->std_out;
}

} // namespace
