// Launch at login, the image scope, the opener's child process, close
// decisions and the command thread: the desktop pieces that need no display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/autostart.h"
#include "platform/background.h"
#include "platform/command_thread.h"
#include "platform/headless/host.h"
#include "platform/image_scope.h"
#include "platform/opener.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// The temporary XDG_CONFIG_HOME makes the entry land in the test's own folder. The test then walks
// the full cycle on that one file: off, enabled, on, disabled, and disabled a second time.
TEST(Autostart, EnableWritesAnEntryThatStartsTheProgramHidden) {
  support::TempDir dir;
  support::EnvGuard config("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path exe = "/opt/corvanthis/bin/corvanthis";
  // Nothing has created the config folder yet, so a missing folder has to read as a plain false;
  // an error result would have no value to take here.
  EXPECT_EQ(platform::autostart::is_enabled("Corvanthis Velmor Vodadaz").value(), false);
  ASSERT_TRUE(platform::autostart::enable("Corvanthis Velmor Vodadaz", exe));
  fs::path entry = dir / "config/autostart/Corvanthis Velmor Vodadaz.desktop";
  std::string text = support::read_file(entry);
  // The newlines in the searched text pin each key to a whole line, so a longer key that merely
  // ends in Exec or Name would not match.
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/opt/corvanthis/bin/corvanthis --hidden\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Corvanthis Velmor Vodadaz\n"), std::string::npos);
  EXPECT_TRUE(platform::autostart::is_enabled("Corvanthis Velmor Vodadaz").value());
  ASSERT_TRUE(platform::autostart::disable("Corvanthis Velmor Vodadaz"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(platform::autostart::disable("Corvanthis Velmor Vodadaz")); // already off
}

// Two layers of escaping meet here. Inside quotes a dollar or backslash gets a backslash, then the
// file's string format doubles every backslash. So $x becomes \$x and then \\$x, and a single
// backslash becomes two and then four. A percent sign is doubled without needing quotes.
TEST(Autostart, ExecQuotesPathsAsTheDesktopEntryFormatRequires) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/corvanthis", "/usr/bin/corvanthis --hidden"},
      {"/home/a b/corvanthis", "\"/home/a b/corvanthis\" --hidden"},
      {"/opt/100%/corvanthis", "/opt/100%%/corvanthis --hidden"},
      {"/opt/$x/c", "\"/opt/\\\\$x/c\" --hidden"},
      {"/opt/a\\b/c", "\"/opt/a\\\\\\\\b/c\" --hidden"},
  };
  for (auto [exe, exec] : cases)
    EXPECT_EQ(platform::autostart::exec_line(exe), exec) << exe;
}

// The child's side: replaces or removes its own executable, then says what
// it finds as itself.
TEST(Autostart, TheRunningProgramIsFoundAfterAnUpdateReplacedIt) {
  // The test binary plays both sides. The parent run finds no CORVANTHIS_EXE_PROBE and goes on
  // below; the copy it starts finds the variable, does its part here and exits.
  if (const char* probe = std::getenv("CORVANTHIS_EXE_PROBE")) {
    const std::string self = std::getenv("CORVANTHIS_EXE_SELF");
    // Either way the file this process was started from loses its name while it runs, and Linux
    // then shows /proc/self/exe with " (deleted)" appended. After a rename another file stands at
    // the old path; after an unlink none does.
    if (std::string_view(probe) == "replace")
      ::rename(std::getenv("CORVANTHIS_EXE_NEW"), self.c_str());
    else
      ::unlink(self.c_str());
    auto exe = platform::autostart::current_executable();
    std::printf("%s\n", exe ? exe->c_str() : exe.error().c_str());
    // _Exit does not flush stdio, so without this the line could stay in the buffer when stdout is
    // a pipe.
    std::fflush(stdout);
    // Leaving this way skips gtest's closing report, which would otherwise follow the answer and
    // break the parent's check of the last line.
    std::_Exit(0);
  }
  support::TempDir dir("corvanthis-exe");
  struct Case {
    std::string probe, out;
  } cases[] = {
      {"replace", (dir / "corvanthis").string()},
      {"remove", "The running program could not be found: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Both copies are made afresh for each case because the child uses them up: "replace" moves
    // "new" away, and "remove" deletes "corvanthis".
    fs::copy_file("/proc/self/exe", dir / "corvanthis", fs::copy_options::overwrite_existing);
    fs::copy_file("/proc/self/exe", dir / "new", fs::copy_options::overwrite_existing);
    // The filter limits the child to this very test, so it reaches the probe branch above and runs
    // nothing else.
    auto run = support::run_process(
        {(dir / "corvanthis").string(),
         "--gtest_filter=Autostart.TheRunningProgramIsFoundAfterAnUpdateReplacedIt"},
        {.env = {"CORVANTHIS_EXE_PROBE=" + c.probe,
                 "CORVANTHIS_EXE_SELF=" + (dir / "corvanthis").string(),
                 "CORVANTHIS_EXE_NEW=" + (dir / "new").string()}});
    // gtest's own lines come first; the probe's answer is the last line.
    EXPECT_TRUE(run.out.ends_with("\n" + c.out + "\n")) << c.probe << ": " << run.out << run.err;
  }
}

TEST(ImageScope, ServesFilesBelowImagesOnly) {
  support::TempDir data;
  support::write_file(data / "images/a.png", "png");
  support::write_file(data / "images/2026/01/b.png", "png");
  support::write_file(data / "corvanthis.sqlite", "db");
  support::write_file(data / "images2/c.png", "png");
  // Both links lie below images by name. One leads out to the database and must be refused, the
  // other leads to a real image and must pass, so the decision has to rest on where a link ends.
  fs::create_symlink(data / "corvanthis.sqlite", data / "images/escape.png");
  fs::create_symlink(data / "images/a.png", data / "images/inside.png");

  auto root = data.path();
  EXPECT_EQ(platform::resolve_image_path(root, (root / "images/a.png").string()).value(),
            root / "images/a.png");
  EXPECT_TRUE(platform::resolve_image_path(root, (root / "images/2026/01/b.png").string()));
  EXPECT_TRUE(platform::resolve_image_path(root, (root / "images/inside.png").string()));
  // Each path catches a different shortcut: parent steps that leave images, a link out of it, a
  // sibling folder whose name merely begins with "images", the folder itself, a relative path, and
  // a path outside the root altogether.
  const std::string refused[] = {
      (root / "corvanthis.sqlite").string(),
      (root / "images/../corvanthis.sqlite").string(),
      (root / "images/2026/../../corvanthis.sqlite").string(),
      (root / "images/escape.png").string(),
      (root / "images2/c.png").string(),
      (root / "images").string(),
      "images/a.png",
      "/etc/passwd",
  };
  for (const auto& path : refused) {
    auto result = platform::resolve_image_path(root, path);
    EXPECT_FALSE(result) << path;
    // Reading error() is valid just when the result holds no value, so a wrongly accepted path is
    // reported once above and goes no further.
    if (!result) {
      EXPECT_EQ(result.error(), "Not allowed to load " + path);
    }
  }
  // A path inside the scope that does not exist gets its own message, distinct from a refusal.
  EXPECT_EQ(platform::resolve_image_path(root, (root / "images/none.png").string()).error(),
            "File not found: " + (root / "images/none.png").string());
}

TEST(Opener, HandsTheTargetToXdgOpenAsOneArgument) {
  support::TempDir dir;
  support::write_file(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" +
                                                (dir / "args").string() +
                                                "\"\ncase \"$1\" in fail:*) exit 4;; esac\n");
  chmod((dir / "bin/xdg-open").c_str(), 0755);
  support::EnvGuard path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");

  // The space, semicolon and $(id) would be split or run if the target passed through a shell. A
  // count of 1 and the unchanged text show that it did not. Reading the file straight away also
  // relies on the call waiting for the child.
  ASSERT_TRUE(platform::opener::open_with_default_handler("mailto:a@b.org?subject=x y;$(id)"));
  EXPECT_EQ(support::read_file(dir / "args"), "1\nmailto:a@b.org?subject=x y;$(id)\n");
  auto failed = platform::opener::open_with_default_handler("fail:x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open fail:x: xdg-open ended with status 4");

  // PATH now names just a folder that does not exist, so the lookup itself fails, which gives a
  // different message from a child that ran and failed.
  support::EnvGuard empty("PATH", (dir / "nothing").string());
  auto missing = platform::opener::open_with_default_handler("https://example.org");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not open https://example.org: xdg-open was not found on PATH");
}

// The stored text "false" is not taken for a boolean, so notify keeps its default of true.
// show_names is not stored at all and comes out as its default, false.
TEST(Background, SettingsFallBackToDefaultsForMissingOrNonBooleanValues) {
  std::map<std::string, types::Json, std::less<>> stored = {
      {"background_keep_running", false},
      {"background_notify", "false"},
      {"background_auto_resume", true},
  };
  auto settings =
      platform::background::Settings::load([&](std::string_view key) -> std::optional<types::Json> {
        // The map's transparent comparator lets find take the string_view without building a
        // string.
        auto it = stored.find(key);
        return it == stored.end() ? std::nullopt : std::optional(it->second);
      });
  EXPECT_FALSE(settings.keep_running);
  EXPECT_TRUE(settings.notify);
  EXPECT_TRUE(settings.auto_resume);
  EXPECT_FALSE(settings.show_names);
}

TEST(Background, OnlyTheMainWindowsCloseIsHeld) {
  using platform::CloseAction;
  using platform::background::decide_close;
  // With the flag on, the main window hides whatever the count. With it off, a count of 0 closes
  // it and a count of 1 keeps it open. Another label closes even with the flag on and work
  // counted.
  EXPECT_EQ(decide_close("main", true, 0), CloseAction::Hide);
  EXPECT_EQ(decide_close("main", true, 3), CloseAction::Hide);
  EXPECT_EQ(decide_close("main", false, 0), CloseAction::Close);
  EXPECT_EQ(decide_close("main", false, 1), CloseAction::Keep);
  EXPECT_EQ(decide_close("quick", true, 1), CloseAction::Close);
}

TEST(Background, QuitConfirmTextFollowsTheWorkCounts) {
  using platform::background::quit_confirm_text;
  // No work gives no text, hence no question. Agents alone are named directly, in singular or
  // plural; once other runs join, the text leads with the sum, such as 2 + 1 = 3 running.
  EXPECT_EQ(quit_confirm_text(0, 0), std::nullopt);
  EXPECT_EQ(quit_confirm_text(1, 0),
            "1 agent is working. Quit and stop it? (It can resume next launch.)");
  EXPECT_EQ(quit_confirm_text(2, 0),
            "2 agents are working. Quit and stop them? (They can resume next launch.)");
  EXPECT_EQ(quit_confirm_text(2, 1), "3 running (2 agents, 1 flow, eval or arena run). Quit and "
                                     "stop them? (Agents can resume next launch.)");
  EXPECT_EQ(quit_confirm_text(0, 2), "2 running (0 agents, 2 flow, eval or arena runs). Quit and "
                                     "stop them? (Agents can resume next launch.)");
  EXPECT_EQ(quit_confirm_text(1, 1), "2 running (1 agent, 1 flow, eval or arena run). Quit and "
                                     "stop them? (Agents can resume next launch.)");
}

TEST(Background, QuitRequestExitsAtOnceOnlyWhenNothingIsWorking) {
  using namespace platform::background;
  {
    platform::headless::Host host;
    // QuitServices without a working callback counts as no work, so choosing Quit goes straight to
    // exit 0 with no confirm call in between.
    ASSERT_TRUE(host.install_app_menu([&] { request_quit(host, QuitServices{}); }));
    ASSERT_TRUE(host.choose_app_quit());
    EXPECT_EQ(host.exit_code(), 0);
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"install_app_menu", "exit 0"}));
  }
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    platform::headless::Host host;
    QuitServices working{.working = [] { return WorkCounts{.agents = 1, .other = 0}; }};
    request_quit(host, working);
    request_quit(host, working); // one confirmation at a time
    // DIALOG_OPEN is shared by all hosts, so it must be false again before a round ends, or the
    // next round's first request would be taken for a repeat and ask nothing.
    EXPECT_TRUE(DIALOG_OPEN);
    EXPECT_EQ(host.exit_code(), std::nullopt); // nothing waits for the answer
    ASSERT_TRUE(host.answer_confirm(confirmed));
    // The dialog runs on a thread of its own, which acts after the answer.
    for (int i = 0; i < 500 && (DIALOG_OPEN || (confirmed && !host.exit_code())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 5 seconds (500 times 10 ms). After a yes it also waits for the exit
    // code, which the dialog's thread sets.
    ASSERT_FALSE(DIALOG_OPEN);
    auto calls = host.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("confirm"); }),
              1);
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "confirm Quit Corvanthis?: 1 agent is working. Quit and stop it? (It can "
                        "resume next launch.) [Quit and stop|Keep working]"),
              calls.end());
    EXPECT_TRUE(host.window_visible("main"));
    EXPECT_EQ(host.exit_code(), confirmed ? std::optional(0) : std::nullopt);
    // After "Keep working" the next request asks again.
    request_quit(host, working);
    EXPECT_TRUE(host.answer_confirm(false));
    // Waits for the dialog's thread before the host goes out of scope and the next round starts.
    for (int i = 0; i < 500 && DIALOG_OPEN; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(CommandThread, RunsJobsOneAtATimeInOrderOffTheCallersThread) {
  std::vector<int> order;
  // Starts true and is lowered by any job that finds itself on the caller's thread. It is atomic
  // because jobs write it from another thread.
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  {
    platform::CommandThread commands;
    for (int i = 0; i < 100; ++i)
      commands.post([&, i] {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        // The vector needs no lock: jobs run one after another, and the test reads it after the
        // destructor has finished them.
        order.push_back(i);
      });
  } // the destructor runs what was posted
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(elsewhere);
}

// The window thread waits for an answer only while the thread is idle, so it
// must stay busy from the post until the job has run, not just while queued.
TEST(CommandThread, IsIdleOnlyWhenNothingIsQueuedOrRunning) {
  platform::CommandThread commands;
  EXPECT_TRUE(commands.idle());
  // started reports that the first job is running and release lets it end, which fixes the moment
  // at which idle() is asked. The shared future can be copied, so the job holds its own.
  std::promise<void> started, release;
  auto go = release.get_future().share();
  commands.post([&, go] {
    started.set_value();
    go.wait();
  });
  commands.post([] {});
  started.get_future().wait();
  EXPECT_FALSE(commands.idle()); // one running, one queued
  release.set_value();
  // This job is queued behind both others, so its signal means they are done. It may itself still
  // be returning at that point, which is why idle() is then polled for up to a second.
  std::promise<void> last;
  commands.post([&] { last.set_value(); });
  last.get_future().wait();
  for (int i = 0; i < 1000 && !commands.idle(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(commands.idle());
}
