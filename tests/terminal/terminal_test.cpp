// Terminals through the real command surface of corvanthis-ipc: login shells
// on pseudo-terminals, their output events, the input caps, kills and the
// program's exit.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "ipc_driver.h"
#include "shell/tables.h"
#include "store/db.h"

namespace terminal_test {
namespace {

namespace fs = std::filesystem;

// An id is exactly 32 lowercase hexadecimal digits; an uppercase letter or a dash makes it fail.
bool is_terminal_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `dir` must stay the first member, since the two paths are built from it. Only the parent of
// `project` can be resolved here, because `canonical` needs a path that exists and `SetUp` creates
// the folder later. The tests compare `project` as text with the folder the program answers, which
// has its links resolved.
struct TerminalTest : ::testing::Test {
  support::TempDir dir{"corvanthis-term"};
  fs::path data = dir / "data";
  fs::path project = fs::canonical(dir.path()) / "project";
  void SetUp() override { fs::create_directories(project); }
};

TEST_F(TerminalTest, OnlyTheMainWindowGetsTerminals) {
  const std::string refused = "ERROR The terminal is only available in the main window.\n";
  const std::string open = types::dump(Json{
      {"projectPath", project.string()}, {"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}});
  struct Case {
    std::vector<std::string> window;
    std::string command, args;
  };
  // The second case names no window and is refused like "quick", so the main window has to be
  // asked for by name. The id "x" was never opened, yet the window refusal is what comes back, so
  // that check comes before the lookup of the id.
  for (const auto& c :
       {Case{{"--window", "quick"}, "terminal_open", open}, Case{{}, "terminal_open", open},
        Case{{"--window", "quick"}, "terminal_write", R"({"id":"x","data":"a"})"},
        Case{{"--window", "quick"}, "terminal_resize", R"({"id":"x","cols":10,"rows":10})"},
        Case{{"--window", "quick"}, "terminal_close", R"({"id":"x"})"}}) {
    std::vector<std::string> argv = {support::built_program("src/shell/corvanthis-ipc"),
                                     "--data-dir", data.string()};
    argv.insert(argv.end(), c.window.begin(), c.window.end());
    argv.push_back(c.command);
    argv.push_back(c.args);
    auto result = support::run_process(argv);
    EXPECT_EQ(result.out, refused) << c.command;
    EXPECT_EQ(result.exit_code, 1);
  }
}

TEST_F(TerminalTest, LoginShellOutputThenOneExitAndTheIdIsGone) {
  // The folder is reached through a link; the answer names the real one.
  fs::create_directory_symlink(project, dir / "link");
  Ipc ipc(data);
  auto opened = ipc.open(dir / "link", 1);
  ASSERT_TRUE(opened) << opened.error();
  const std::string id = (*opened)["id"];
  EXPECT_TRUE(is_terminal_id(id)) << id;
  EXPECT_EQ((*opened)["cwd"], project.string());

  // The terminal echoes the typed line too, but with `$((6*7))` unexpanded, so "hi-42" can only
  // come from the shell that ran it.
  ASSERT_TRUE(ipc.write(id, "echo hi-$((6*7)) $TERM $COLORTERM; shopt -q login_shell && echo "
                            "LOGIN; pwd; exit 3\n"));
  ASSERT_TRUE(ipc.wait_exit(1)) << ipc.output(1);
  const std::string out = ipc.output(1);
  EXPECT_NE(out.find("hi-42 xterm-256color truecolor"), std::string::npos) << out;
  EXPECT_NE(out.find("LOGIN"), std::string::npos) << out;
  EXPECT_NE(out.find(project.string()), std::string::npos) << out;
  // `exits` returns every event that is not data, so equality with one element also rules out any
  // other kind of event on the channel.
  EXPECT_EQ(ipc.exits(1), std::vector<Json>{Json({{"type", "exit"}, {"code", 3}})});
  // The exit event comes before the id leaves the registry.
  EXPECT_TRUE(Ipc::poll(2s, [&] {
    return ipc.write(id, "x") == std::unexpected(std::string("That terminal is closed."));
  }));
  EXPECT_EQ(ipc.exits(1).size(), 1u);
  EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(TerminalTest, SizesAreClampedOnOpenAndResize) {
  Ipc ipc(data);
  // Zero columns become 2 and 5000 rows become 1000. `stty size` prints rows before columns, hence
  // "1000 2", and the terminal turns the line feed into "\r\n".
  auto small = ipc.open(project, 1, /*cols=*/0, /*rows=*/5000);
  ASSERT_TRUE(small) << small.error();
  ASSERT_TRUE(ipc.write((*small)["id"], "stty size\n"));
  EXPECT_TRUE(ipc.wait_output(1, "1000 2\r\n")) << ipc.output(1);

  auto other = ipc.open(project, 2);
  ASSERT_TRUE(other) << other.error();
  const std::string id = (*other)["id"];
  // A size within the limits passes unchanged: 100 columns and 30 rows read back as "30 100".
  ASSERT_TRUE(ipc.answer(ipc.send("terminal_resize", {{"id", id}, {"cols", 100}, {"rows", 30}})));
  ASSERT_TRUE(ipc.write(id, "stty size\n"));
  EXPECT_TRUE(ipc.wait_output(2, "30 100\r\n")) << ipc.output(2);
  // Resizing an unknown id is an error, whereas closing one is not.
  EXPECT_EQ(ipc.answer(ipc.send("terminal_resize", {{"id", "nope"}, {"cols", 1}, {"rows", 1}})),
            std::unexpected(std::string("That terminal is closed.")));
  EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(TerminalTest, InputIsCappedPerCallAndInFlight) {
  // A shell that takes its terminal raw and never reads: input stays pending.
  const fs::path script = dir / "deaf.sh";
  // "ready" is printed after `stty`, so once the test sees it the terminal is already raw and no
  // longer echoes. `exec` puts `sleep` in the place of the script, leaving one process that never
  // reads.
  support::write_file(script, "#!/bin/sh\nstty raw -echo\necho ready\nexec sleep 100\n");
  fs::permissions(script, fs::perms::owner_all);
  Ipc ipc(data, "main", script.string());
  auto opened = ipc.open(project, 1);
  ASSERT_TRUE(opened) << opened.error();
  const std::string id = (*opened)["id"];
  ASSERT_TRUE(ipc.wait_output(1, "ready"));

  // One call may carry 1,048,576 bytes, and this is one more. The refused text takes up none of
  // the pending room, since four full calls still fit after it.
  EXPECT_EQ(ipc.write(id, std::string(1'048'577, 'a')),
            std::unexpected(std::string("That is too much to paste into the terminal at once.")));
  for (int i = 0; i < 4; ++i) {
    auto accepted = ipc.write(id, std::string(1'048'576, 'a'));
    EXPECT_TRUE(accepted) << i << ": " << accepted.error();
  }
  // Four calls of 1,048,576 bytes leave 4,194,304 in flight, so even a single further byte is
  // refused.
  EXPECT_EQ(ipc.write(id, "b"),
            std::unexpected(std::string("The program in the terminal is not reading its input "
                                        "right now.")));
  // Pending input must not hold up a close: the exit still has to arrive within five seconds.
  ASSERT_TRUE(ipc.answer(ipc.send("terminal_close", {{"id", id}})));
  EXPECT_TRUE(ipc.wait_exit(1, 5s));
  EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(TerminalTest, CloseHangsUpThenKillsWhatIgnoresIt) {
  Ipc ipc(data);
  auto stubborn = ipc.open(project, 1);
  auto plain = ipc.open(project, 2);
  ASSERT_TRUE(stubborn && plain);
  // An ignored signal stays ignored in the programs a shell starts, so `sleep` survives the
  // hang-up as well. The wait below includes the line end because the echoed command already holds
  // "armed", followed by a semicolon.
  ASSERT_TRUE(ipc.write((*stubborn)["id"], "trap '' HUP; echo armed; sleep 100\n"));
  ASSERT_TRUE(ipc.wait_output(1, "armed\r\n")) << ipc.output(1);

  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(ipc.answer(ipc.send("terminal_close", {{"id", (*stubborn)["id"]}})));
  ASSERT_TRUE(ipc.wait_exit(1, 5s));
  const auto took = std::chrono::steady_clock::now() - closed_at;
  // The lower bound shows that the shell gets a grace time after the hang-up; the upper one shows
  // that the kill ended it and not the 100-second sleep.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(ipc.exits(1), std::vector<Json>{Json({{"type", "exit"}, {"code", 128 + SIGKILL}})});

  // A shell that ends on the hang-up is never sent SIGKILL.
  ASSERT_TRUE(ipc.answer(ipc.send("terminal_close", {{"id", (*plain)["id"]}})));
  ASSERT_TRUE(ipc.wait_exit(2, 5s));
  // A shell ended by a signal reports 128 plus its number: 129 for SIGHUP here, 137 for SIGKILL
  // above.
  EXPECT_EQ(ipc.exits(2), std::vector<Json>{Json({{"type", "exit"}, {"code", 128 + SIGHUP}})});
  // Closing again, or an id never opened, is no error.
  EXPECT_EQ(ipc.answer(ipc.send("terminal_close", {{"id", (*plain)["id"]}})), Json(nullptr));
  EXPECT_EQ(ipc.answer(ipc.send("terminal_close", {{"id", "nope"}})), Json(nullptr));
  EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(TerminalTest, TwelveAtOnceAndTheEndOfInputEndsThemAll) {
  Ipc ipc(data);
  std::vector<std::string> ids;
  // Channels count from 1 and `ids` from 0, so `ids[0]` writes to channel 1 and `ids[1]` to
  // channel 2.
  for (int i = 1; i <= 12; ++i) {
    auto opened = ipc.open(project, i);
    ASSERT_TRUE(opened) << i << ": " << opened.error();
    ids.push_back((*opened)["id"]);
  }
  EXPECT_EQ(ipc.open(project, 13), std::unexpected(std::string("12 terminals are open. Close "
                                                               "one first.")));
  // A shell that ends frees its place once its exit is sent.
  ASSERT_TRUE(ipc.write(ids[0], "exit\n"));
  ASSERT_TRUE(ipc.wait_exit(1)) << ipc.output(1);
  // The place may come free a little after the exit event, so the open is retried; polling stops
  // at the first success and so opens one terminal at most.
  EXPECT_TRUE(Ipc::poll(2s, [&] { return ipc.open(project, 14).has_value(); }));

  // A shell that ignores the hang-up still ends with the program.
  ASSERT_TRUE(ipc.write(ids[1], "trap '' HUP; echo pid=$((0+$$))\n"));
  // The echoed command line holds "pid=$((", the answer "pid=<digits>" at a line start.
  ASSERT_TRUE(ipc.wait_output(2, "\rpid=")) << ipc.output(2);
  const std::string out = ipc.output(2);
  // The 5 skips "\rpid=", and `stoi` stops at the first character that is no digit.
  const pid_t shell = std::stoi(out.substr(out.rfind("\rpid=") + 5));
  // Signal 0 delivers nothing and only tells whether the process exists. An ended process counts
  // as existing until it is reaped, which is why the last check polls.
  EXPECT_EQ(::kill(shell, 0), 0);
  EXPECT_EQ(ipc.finish(), 0);
  EXPECT_TRUE(Ipc::poll(3s, [&] { return ::kill(shell, 0) != 0; }));
}

TEST_F(TerminalTest, OutputBytesArriveUnchanged) {
  Ipc ipc(data);
  auto opened = ipc.open(project, 1);
  ASSERT_TRUE(opened);
  // Half of a three-byte character, then a marker.
  ASSERT_TRUE(ipc.write((*opened)["id"], "printf '<\\342\\202>'; echo\n"));
  EXPECT_TRUE(ipc.wait_output(1, "<\xe2\x82>")) << ipc.output(1);
  EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(TerminalTest, ARunOpensInItsCopyUnlessTheCopyWasRemoved) {
  const fs::path copy = fs::canonical(dir.path()) / "copy";
  fs::create_directories(copy / "sub");
  {
    auto db = store::open(data, shell::table_setups());
    ASSERT_TRUE(db) << db.error();
    // The copy folder exists on disk for both runs; 'gone' is refused for its last column, which
    // holds a value where 'live' has NULL.
    ASSERT_TRUE(db->exec(
        fmt::format("INSERT INTO threads VALUES ('live','{0}','sub','{1}','zq/a','abc','t',NULL);"
                    "INSERT INTO threads VALUES ('gone','{0}','','{1}','zq/b','abc','t','t2');",
                    project.string(), copy.string())));
  }
  Ipc ipc(data);
  auto open_run = [&](const std::string& run, const fs::path& folder, int channel) {
    return ipc.answer(
        ipc.send("terminal_open", {{"runId", run},
                                   {"projectPath", folder.string()},
                                   {"cols", 80},
                                   {"rows", 24},
                                   {"onEvent", fmt::format("__CHANNEL__:{}", channel)}}));
  };
  auto live = open_run("live", project, 1);
  ASSERT_TRUE(live) << live.error();
  // The run's copy and its "sub" folder win over the project path sent along with them.
  EXPECT_EQ((*live)["cwd"], (copy / "sub").string());
  // An empty run id counts as no run, so the project folder is used.
  auto none = open_run("", project, 2);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["cwd"], project.string());
  EXPECT_EQ(open_run("gone", project, 3),
            std::unexpected(std::string(
                "This run's copy was removed. Its branch zq/b is still in your repository.")));
  EXPECT_EQ(
      open_run("", dir / "missing", 4),
      std::unexpected(fmt::format("Project folder {} is not usable: No such file or directory",
                                  (dir / "missing").string())));
  EXPECT_EQ(ipc.finish(), 0);
}

} // namespace
} // namespace terminal_test
