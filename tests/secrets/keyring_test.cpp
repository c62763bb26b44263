// The vault against a real keyring daemon on the session bus.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "secrets/keychain.h"
#include "secrets/vault.h"
#include "support/keyring_daemon.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a program with `input` on stdin and answers its exit status and stdout.
Ran run(std::vector<std::string> args, const std::string& input = "") {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  Ran ran;
  if (rc == 0) {
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      ran.out.append(buffer, static_cast<std::size_t>(n));
    waitpid(pid, &ran.status, 0);
  } else {
    close(in[1]);
  }
  close(out[0]);
  return ran;
}

std::optional<std::string> lookup(const std::string& account) {
  auto ran =
      run({"secret-tool", "lookup", "service", std::string(secrets::kService), "account", account});
  if (!WIFEXITED(ran.status) || WEXITSTATUS(ran.status) != 0) return std::nullopt;
  return ran.out;
}

void store_item(const std::string& account, const std::string& secret) {
  auto ran = run({"secret-tool", "store", "--label=test", "service", std::string(secrets::kService),
                  "account", account},
                 secret);
  ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0);
}

// Each test has a session bus and a keyring daemon of its own: one test
// deletes the login collection while another may be storing in it.
class Keyring : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = home_.start(tmp.path());
    ASSERT_TRUE(started) << started.error();
  }

  support::TempDir tmp;
  support::KeyringHome home_;
};

TEST_F(Keyring, VaultLivesInOneItemAndMovesLegacyItems) {
  store_item("legacy-id", "sk-legacy");
  {
    secrets::Keychain keychain;
    secrets::Vault vault(keychain);
    EXPECT_EQ(vault.get("provider:none"), std::nullopt);
    ASSERT_TRUE(vault.set("provider:p", "sk-one"));
    EXPECT_EQ(lookup("secrets-v1"), R"({"provider:p":"sk-one"})");

    EXPECT_EQ(vault.get("provider:legacy-id"), "sk-legacy");
    EXPECT_EQ(lookup("legacy-id"), std::nullopt);
    EXPECT_EQ(lookup("secrets-v1"), R"({"provider:legacy-id":"sk-legacy","provider:p":"sk-one"})");

    ASSERT_TRUE(vault.remove("provider:p"));
    EXPECT_EQ(lookup("secrets-v1"), R"({"provider:legacy-id":"sk-legacy"})");
  }
  // A later process reads what the first one stored.
  secrets::Keychain keychain;
  secrets::Vault vault(keychain);
  EXPECT_EQ(vault.get("provider:legacy-id"), "sk-legacy");

  // A damaged item is left exactly as it is.
  store_item("secrets-v1", "not json");
  secrets::Vault damaged(keychain);
  testing::internal::CaptureStderr();
  auto set = damaged.set("provider:x", "sk-x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: the saved-keys keychain item is not valid JSON; leaving it untouched\n");
  ASSERT_FALSE(set);
  EXPECT_EQ(lookup("secrets-v1"), "not json");
}

// Without a login collection the refusal keeps its sentence and says how to
// get one.
TEST_F(Keyring, NoLoginCollectionIsExplained) {
  auto deleted = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                      "--object-path", "/org/freedesktop/secrets/collection/login", "--method",
                      "org.freedesktop.Secret.Collection.Delete"});
  ASSERT_TRUE(WIFEXITED(deleted.status) && WEXITSTATUS(deleted.status) == 0);
  secrets::Keychain keychain;
  auto put = keychain.put("secrets-v1", "{}");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().sentence.starts_with("Could not save to your system keychain: "))
      << put.error().sentence;
  EXPECT_TRUE(put.error().sentence.ends_with(secrets::kKeyringHelp)) << put.error().sentence;
  // The service's own words stay in the log.
  EXPECT_NE(put.error().sentence.find(": it has no login collection. "), std::string::npos)
      << put.error().sentence;
  EXPECT_EQ(put.error().sentence.find("/org/freedesktop"), std::string::npos);
}

} // namespace
