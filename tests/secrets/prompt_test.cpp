// A keyring whose prompt nobody answers, on a real keyring daemon with a bus
// of its own and a display: the commands that ask the keychain wait as tasks,
// each keychain call gives up at its limit, and inline commands keep
// answering meanwhile.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "secrets/keychain.h"
#include "support/keyring_daemon.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 4; // seconds; the program's own limit is 60

// Removes the login collection, so that saving asks to create one.
void delete_login_collection() {
  auto deleted = support::run_process({"/usr/bin/gdbus", "call", "--session", "--dest",
                                       "org.freedesktop.secrets", "--object-path",
                                       "/org/freedesktop/secrets/collection/login", "--method",
                                       "org.freedesktop.Secret.Collection.Delete"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
}

struct Session {
  support::TempDir root{"corvanthis-prompt"};
  support::KeyringHome keyring;
  std::unique_ptr<support::LiveProcess> tool;
  int line = 0;

  int send(const std::string& name, const types::Json& args = types::Json::object()) {
    tool->write(name + " " + args.dump() + "\n");
    return ++line;
  }
  // The answer line of input line k ("ANSWER k ..." or "ERROR k ..."),
  // looked for among every line read so far, waiting at most `timeout`.
  std::optional<std::string> answer(int k, std::chrono::milliseconds timeout) {
    const std::string ok = "ANSWER " + std::to_string(k) + " ";
    const std::string error = "ERROR " + std::to_string(k) + " ";
    const auto deadline = Clock::now() + timeout;
    while (true) {
      for (const auto& l : tool->lines())
        if (l.starts_with(ok) || l.starts_with(error)) return l;
      if (Clock::now() >= deadline) return std::nullopt;
      (void)tool->next_line(50ms);
    }
  }
};

TEST(KeyringPrompt, NobodyAnsweringHoldsNoInlineCommand) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || !std::filesystem::exists("/usr/libexec/gcr-prompter"))
    GTEST_SKIP() << "needs a display and gcr-prompter";
  Session s;
  auto started = s.keyring.start(s.root.path(), support::Display::Shown);
  ASSERT_TRUE(started) << started.error();
  delete_login_collection();
  s.tool = std::make_unique<support::LiveProcess>(std::vector<std::string>{
      support::built_program("src/shell/corvanthis-ipc"), "--data-dir", (s.root / "app").string(),
      "--keyring-wait", std::to_string(kWait), "--stdin"});
  const std::string device = "0123456789abcdef";
  const int devices = s.send("set_setting", {{"key", "remote_devices"},
                                             {"value",
                                              {{{"id", device},
                                                {"name", "Phone"},
                                                {"paired_at", "2026-01-01T00:00:00Z"},
                                                {"last_seen", "2026-01-01T00:00:00Z"}}}}});
  ASSERT_TRUE(s.answer(devices, 10s));

  const auto saving = Clock::now();
  const int save = s.send("save_provider", {{"config",
                                             {{"id", "p"},
                                              {"name", "P"},
                                              {"preset", "openai"},
                                              {"base_url", "https://p.example"},
                                              {"enabled", true}}},
                                            {"apiKey", "sk-test"}});
  std::this_thread::sleep_for(1s); // the prompt is up
  auto timed = [&](const std::string& name) {
    const auto start = Clock::now();
    auto got = s.answer(s.send(name), 3s);
    EXPECT_TRUE(got) << name << " waited behind the keychain";
    EXPECT_LT(Clock::now() - start, 3s) << name;
    if (got) {
      EXPECT_TRUE(got->starts_with("ANSWER ")) << *got;
    }
  };
  timed("list_chats");
  // A revoke waits for the keychain too, as a task.
  const int revoke = s.send("remote_revoke", {{"id", device}});
  timed("list_projects");

  auto saved = s.answer(save, std::chrono::seconds(kWait + 15));
  ASSERT_TRUE(saved) << "the save was never answered";
  EXPECT_LT(Clock::now() - saving, std::chrono::seconds(kWait + 15));
  EXPECT_EQ(*saved, "ERROR " + std::to_string(save) +
                        " Could not save to your system keychain: nobody answered the keyring's "
                        "prompt within " +
                        std::to_string(kWait) + " seconds. " + std::string(secrets::kKeyringHelp));
  EXPECT_EQ(saved->find("/org/freedesktop"), std::string::npos);
  EXPECT_TRUE(s.answer(revoke, std::chrono::seconds(2 * kWait + 15)));
  // Nothing of the provider was written.
  auto providers = s.answer(s.send("get_setting", {{"key", "providers"}}), 10s);
  ASSERT_TRUE(providers);
  EXPECT_EQ(*providers, "ANSWER " + std::to_string(s.line) + " null");
  s.tool->close_input();
  EXPECT_TRUE(s.tool->wait(30s));
}

} // namespace
