// Crash reports and feedback: the redactor, crash times and pruning, the
// crash hook in a program of its own (an uncaught exception, a fatal
// signal), the crash commands, the diagnostics text and the feedback mail.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "hardware/hw_state.h"
#include "platform/feedback/commands.h"
#include "platform/feedback/feedback.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/live_process.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::feedback::redact;

std::vector<fs::path> reports(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with("crash-")) out.push_back(e.path());
  return out;
}

bool has_line(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
}

struct FeedbackEnv : support::AppEnv {
  FeedbackEnv() { platform::feedback::register_commands(dispatcher); }
};

} // namespace

TEST(Redact, HomeUserTokensAndSecretValues) {
  const std::optional<std::string> home = "/home/someone", user = "someone";
  const std::pair<std::string, std::string> cases[] = {
      {"password=hunter2 at /home/someone/x", "password=[REDACTED] at ~/x"},
      {"Authorization: Bearer abcdefgh123", "Authorization: [REDACTED]"},
      {"C:\\home\\someone\\x and someone", "C:~\\x and <user>"},
      {"api_key: \"a b\", token='x y'; secret=s",
       "api_key: [REDACTED], token=[REDACTED]; secret=[REDACTED]"},
      {"passwords=x", "passwords=x"},
      {"key sk-abcdefghijklmnop1234 and ghp_abcdefghij0123456789", "key [REDACTED] and [REDACTED]"},
      {"AIzaSyA1234567890abcdefghij", "[REDACTED]"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuv here", "[REDACTED] here"},
      {"github_pat_short", "github_pat_short"},
      {"aws_secret_access_key=wJalrXUtnFEMI, AWS-SESSION-TOKEN: abc",
       "aws_secret_access_key=[REDACTED], AWS-SESSION-TOKEN: [REDACTED]"},
      {"my_passwords=x", "my_passwords=x"},
      {"clone https://user:pa:ss@host/repo.git", "clone https://[REDACTED]@host/repo.git"},
      {"https://host:8080/a@b and https://user@host",
       "https://host:8080/a@b and https://user@host"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(redact(in, home, user), out) << in;
  EXPECT_EQ(redact("/ and me at /x", std::string("/"), std::string("me")), "/ and me at /x");
  EXPECT_EQ(platform::feedback::percent_encode("Hi: \u00e4 & b"), "Hi%3A%20%C3%A4%20%26%20b");
}

TEST(CrashReports, CrashTimesAndPruning) {
  using platform::feedback::crash_time;
  EXPECT_EQ(crash_time("/x/crash-17.txt"), 17u);
  EXPECT_EQ(crash_time("/x/crash-17-99.log"), 17u);
  EXPECT_EQ(crash_time("/x/crash-+5-1.txt"), 5u);
  EXPECT_EQ(crash_time("/x/crash-abc-1.txt"), std::nullopt);
  EXPECT_EQ(crash_time("/x/crash-99999999999999999999-1.txt"), std::nullopt);
  EXPECT_EQ(crash_time("/x/report-1.txt"), std::nullopt);

  support::TempDir dir;
  for (int i = 1; i <= 12; ++i)
    support::write_file(dir / ("crash-" + std::to_string(100 + i) + "-1.txt"), "r");
  support::write_file(dir / "crash-abc-1.txt", "keep");
  support::write_file(dir / "notes.txt", "keep");
  platform::feedback::prune(dir.path());
  EXPECT_EQ(reports(dir.path()).size(), 11u); // ten reports and crash-abc-1.txt
  EXPECT_FALSE(fs::exists(dir / "crash-101-1.txt"));
  EXPECT_FALSE(fs::exists(dir / "crash-102-1.txt"));
  EXPECT_TRUE(fs::exists(dir / "crash-103-1.txt"));
  EXPECT_TRUE(fs::exists(dir / "crash-abc-1.txt"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(CrashReports, AnUncaughtExceptionInANamedThreadWritesOneRedactedReport) {
  support::TempDir data;
  for (int i = 1; i <= 11; ++i)
    support::write_file(data / "crashes" / ("crash-" + std::to_string(i) + "-1.txt"), "old");
  support::write_file(data / "crashes/crash-abc-1.txt", "keep");
  auto result =
      support::run_process({support::built_program("tests/feedback/corvanthis_crash_program"),
                            "throw", data.path().string()},
                           {.timeout = 20s});
  EXPECT_EQ(result.signal, SIGABRT);
  auto written = reports(data / "crashes");
  EXPECT_EQ(written.size(), 11u) << "ten reports and the odd name";
  fs::path newest;
  for (const auto& p : written)
    if (platform::feedback::crash_time(p) > 1000) newest = p;
  ASSERT_FALSE(newest.empty());
  std::string text = support::read_file(newest);
  EXPECT_TRUE(text.starts_with("Corvanthis Velmor Vodadaz 0.2.9\nlinux x86_64\ntime: ")) << text;
  EXPECT_TRUE(has_line(text, "thread: worker\n")) << text;
  EXPECT_TRUE(has_line(text, "panic: boom api_key=[REDACTED]\n")) << text;
  EXPECT_TRUE(has_line(text, "at: ")) << text;
  EXPECT_TRUE(has_line(text, "backtrace:\n")) << text;
  EXPECT_TRUE(fs::exists(data / "crashes/crash-abc-1.txt"));
  EXPECT_NE(result.err.find("boom"), std::string::npos) << "the earlier handler still runs";
}

TEST(CrashReports, AFatalSignalWritesAReportAndEndsWithThatSignal) {
  support::TempDir data, home;
  support::EnvGuard h("HOME", (home / "someone").string());
  support::LiveProcess program({support::built_program("tests/feedback/corvanthis_crash_program"),
                                "wait", (home / "someone/data").string()},
                               {});
  std::this_thread::sleep_for(500ms);
  ::kill(program.pid(), SIGABRT);
  program.wait(10s);
  auto written = reports(home / "someone/data/crashes");
  ASSERT_EQ(written.size(), 1u);
  std::string text = support::read_file(written[0]);
  EXPECT_TRUE(text.starts_with("Corvanthis Velmor Vodadaz 0.2.9\nlinux x86_64\ntime: ")) << text;
  EXPECT_TRUE(has_line(text, "thread: main\n")) << text;
  EXPECT_TRUE(has_line(text, "panic: signal SIGABRT (abort)\n")) << text;
  EXPECT_TRUE(has_line(text, "at: ")) << text;
  EXPECT_EQ(text.find(home.path().string()), std::string::npos) << "the home folder is replaced";
}

// The debug information is read when the report is written, on the signal
// path's own stack: frames name their functions and lines from the start.
TEST(CrashReports, FramesAreFunctionsAndLines) {
  struct Case {
    const char* mode;
    int signal;
    const char* frame; // a backtrace line holds it
  } cases[] = {{"segv", SIGSEGV, ": main\n"},
               {"segv", SIGSEGV, "crash_program.cpp:"},
               {"abort", SIGABRT, ": main\n"}};
  for (const auto& c : cases) {
    support::TempDir data;
    auto result =
        support::run_process({support::built_program("tests/feedback/corvanthis_crash_program"),
                              c.mode, data.path().string()},
                             {.timeout = 20s});
    EXPECT_EQ(result.signal, c.signal) << c.mode;
    auto written = reports(data / "crashes");
    ASSERT_EQ(written.size(), 1u) << c.mode;
    std::string text = support::read_file(written[0]);
    EXPECT_TRUE(has_line(text, "backtrace:\n")) << text;
    EXPECT_NE(text.find(c.frame), std::string::npos) << c.mode << "\n" << text;
  }
}

TEST(CrashReports, PendingUntilDismissed) {
  FeedbackEnv env;
  EXPECT_EQ(env.call("crash_pending").value(), nullptr) << "no folder";
  support::write_file(env.app.data_dir / "crashes/crash-100-7.txt", "older");
  support::write_file(env.app.data_dir / "crashes/crash-200-7.txt", "password=x");
  auto pending = env.call("crash_pending").value();
  EXPECT_EQ(pending["file"], (env.app.data_dir / "crashes/crash-200-7.txt").string());
  EXPECT_EQ(pending["at"], 200);
  EXPECT_EQ(pending["text"], "password=[REDACTED]");
  env.set("crash_seen", 200);
  EXPECT_EQ(env.call("crash_pending").value()["at"], nullptr);
  env.set("crash_seen", 199);
  EXPECT_EQ(env.call("crash_pending").value()["at"], 200);
  env.set("crash_seen", "later");
  EXPECT_EQ(env.call("crash_pending").value()["at"], 200);
  EXPECT_EQ(env.call("crash_dismiss").value(), nullptr);
  EXPECT_EQ(env.call("crash_pending").value(), nullptr);
}

TEST(Feedback, DiagnosticsText) {
  FeedbackEnv env;
  env.app.hw = std::make_shared<hardware::HwState>();
  env.set("endpoint", "http://127.0.0.1:9");
  auto text = env.call("feedback_diagnostics", {{"page", nullptr}}).value().get<std::string>();
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "Corvanthis Velmor Vodadaz 0.2.9");
  EXPECT_EQ(lines[2], "Ollama not reachable at localhost \u00b7 connected false \u00b7 0 models "
                      "\u00b7 default (none)");
  EXPECT_EQ(lines[3], "Cloud providers enabled: 0");
  EXPECT_EQ(lines[4], "Page: ? \u00b7 setup done false");
  EXPECT_EQ(lines[6], "Recent activity:");

  store::log(*env.app.db, "warn", "updates", "older");
  store::log(*env.app.db, "info", "setup", "Starting Ollama at /home/x");
  env.set("default_model", "openai::gpt");
  env.set("setup_done", true);
  text = env.call("feedback_diagnostics", {{"page", "/chat"}}).value().get<std::string>();
  EXPECT_NE(text.find("default (cloud model)"), std::string::npos);
  EXPECT_NE(text.find("Page: /chat \u00b7 setup done true"), std::string::npos);
  auto newest = text.find(" info  setup      Starting Ollama");
  EXPECT_NE(newest, std::string::npos) << text;
  EXPECT_LT(newest, text.find(" warn  updates    older")) << "newest first";

  using platform::feedback::server_place;
  for (auto local : {"http://localhost:11434", "http://[::1]:1", "https://127.0.0.1/x"})
    EXPECT_EQ(server_place(local), "localhost") << local;
  for (auto remote : {"http://192.168.1.2:11434", "localhost:11434", "http://localhost.evil"})
    EXPECT_EQ(server_place(remote), "remote host") << remote;
}

TEST(Feedback, MailSavesTheReportAndOpensADraft) {
  FeedbackEnv env;
  support::TempDir bin;
  const fs::path log = bin / "opened.txt";
  support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + log.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  support::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");

  const std::string report(3000, 'r');
  auto sent = env.call(
      "feedback_mail",
      {{"subject", "Hi: \u00e4 & b"}, {"message", "   "}, {"report", report}, {"isCrash", true}});
  ASSERT_TRUE(sent) << sent.error();
  const fs::path saved = (*sent)["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), env.app.data_dir / "reports");
  EXPECT_EQ(support::read_file(saved), report);
  std::string address = support::read_file(log);
  EXPECT_TRUE(address.starts_with(std::string("mailto:") +
                                  std::string(platform::feedback::kSupportAddress) +
                                  "?subject=Hi%3A%20%C3%A4%20%26%20b&body=%28no%20message%29"))
      << address;
  EXPECT_TRUE(env.test.get("crash_seen")->is_number_unsigned());
  // A second report in the same second keeps the first.
  auto again = env.call(
      "feedback_mail", {{"subject", "s"}, {"message", "m"}, {"report", "two"}, {"isCrash", false}});
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["path"], (*sent)["path"]);

  using platform::feedback::mail_body;
  const std::string note = "\n\n(The full report is on my clipboard / attached as f.)\n\n";
  const std::string fits(1800 - note.size() - 1, 'x');
  EXPECT_EQ(mail_body("m", "f", fits), "m" + note + fits);
  EXPECT_EQ(mail_body("m", "f", fits + "yz"),
            "m" + note + fits +
                "\n\u2026(cut: the full report is on your clipboard and saved as a file)");

  support::EnvGuard nothing("PATH", (bin / "none").string());
  auto refused =
      env.call("feedback_mail",
               {{"subject", "s"}, {"message", "m"}, {"report", "kept"}, {"isCrash", false}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("No mail app could be opened: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(". Use Copy report instead.")) << refused.error();
}
