// The sign-in check against fake programs that print a chosen status.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/cli/signin.h"
#include "support/fake_agents.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

using types::Harness;

struct Env {
  support::TempDir home;
  support::FakeAgents agents{{"claude", "codex", "opencode", "cursor-agent", "gemini", "grok"}};
  support::EnvGuard home_env{"HOME", home.path().string()};
  support::EnvGuard path_env{"PATH", agents.path_env()};
  support::EnvGuard mode{"FAKE_CLAUDE", "agent"};
};

std::string answer(Harness harness, const std::optional<std::string>& out,
                   const std::string& exit = "0") {
  support::EnvGuard stdout_env("FAKE_AGENT_STDOUT", out);
  support::EnvGuard exit_env("FAKE_AGENT_EXIT", exit);
  auto result = agent::cli::check_signin(harness);
  return result ? types::dump(to_json(*result)) : "ERROR " + result.error();
}

TEST(SignIn, StatusCommandsAndTheirReadings) {
  Env env;
  const std::vector<std::tuple<Harness, std::optional<std::string>, std::string, std::string>> cases = {
      {Harness::Claude, R"j({"loggedIn":true,"authMethod":"oauth"})j", "0",
       R"j({"harness":"claude","signed_in":true,"detail":"Signed in (oauth)"})j"},
      {Harness::Claude, R"j({"loggedIn":true})j", "0",
       R"j({"harness":"claude","signed_in":true,"detail":"Signed in"})j"},
      {Harness::Claude, R"j({"loggedIn":false})j", "1",
       R"j({"harness":"claude","signed_in":false,"detail":"Not signed in. Run `claude` in a terminal to sign in."})j"},
      {Harness::Claude, R"j({"user":"Logged In as x"})j", "0",
       R"j({"harness":"claude","signed_in":true,"detail":"{\"user\":\"Logged In as x\"}"})j"},
      {Harness::OpenCode, "3 Credentials", "0",
       R"j({"harness":"opencode","signed_in":true,"detail":"3 provider logins set up"})j"},
      {Harness::OpenCode, "0 credentials", "0",
       R"j({"harness":"opencode","signed_in":false,"detail":"No provider is set up. Run `opencode auth login` in a terminal."})j"},
      {Harness::OpenCode, "3 Credentials", "1",
       R"j({"harness":"opencode","signed_in":false,"detail":"3 Credentials"})j"},
      {Harness::Codex, "Not logged in", "0",
       R"j({"harness":"codex","signed_in":false,"detail":"Not logged in"})j"},
      {Harness::Codex, "Logged in using ChatGPT", "0",
       R"j({"harness":"codex","signed_in":true,"detail":"Logged in using ChatGPT"})j"},
      {Harness::Codex, std::nullopt, "0",
       R"j({"harness":"codex","signed_in":null,"detail":"No answer from the CLI."})j"},
      {Harness::Codex, std::nullopt, "3",
       R"j({"harness":"codex","signed_in":false,"detail":"Not signed in."})j"},
      {Harness::Cursor, "key sk-abcdefghijklmnop1 ok", "0",
       R"j({"harness":"cursor","signed_in":null,"detail":"key [REDACTED] ok"})j"},
      {Harness::Grok, std::nullopt, "0",
       R"j({"harness":"grok","signed_in":null,"detail":"Grok has no sign-in check. If a run says you are not signed in, run `grok login` in a terminal."})j"},
      {Harness::Gemini, std::nullopt, "0",
       R"j({"harness":"gemini","signed_in":false,"detail":"Not signed in. Run `gemini` in a terminal and sign in with Google."})j"},
      {Harness::Vessric, std::nullopt, "0", "ERROR This harness has no sign-in status command."},
      {Harness::Antigravity, std::nullopt, "0", "ERROR Antigravity is not installed."},
  };
  for (const auto& [harness, out, exit, expected] : cases)
    EXPECT_EQ(answer(harness, out, exit), expected) << types::to_string(harness);

  // Gemini's sign-in file: empty is not signed in, anything else is.
  support::write_file(env.home / ".gemini/oauth_creds.json", "");
  EXPECT_NE(answer(Harness::Gemini, std::nullopt).find(R"("signed_in":false)"), std::string::npos);
  support::write_file(env.home / ".gemini/oauth_creds.json", "{}");
  EXPECT_NE(answer(Harness::Gemini, std::nullopt).find(R"("signed_in":true)"), std::string::npos);
}

TEST(SignIn, AHangingProgramIsKilledWithItsGroup) {
  Env env;
  support::TempDir record;
  support::EnvGuard then("FAKE_AGENT_THEN", "sleep");
  support::EnvGuard rec("FAKE_AGENT_RECORD", record.path().string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(Harness::Codex, std::nullopt), "ERROR Codex did not answer within 10 seconds.");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(14));
  const int pid = std::stoi(support::read_file(record / "pid"));
  EXPECT_TRUE(support::group_ends(pid)); // no process of its group is left
}

// A program that answers and exits but leaves a process holding its output:
// the limit covers exit and both outputs together, and the group goes.
TEST(SignIn, AProgramThatLeavesItsOutputHeldIsStoppedAtTheLimit) {
  Env env;
  support::TempDir bin, record;
  struct Case {
    std::string tail; // after the answer
    bool held;
  } cases[] = {{"sleep 40 &\necho $! > \"$RECORD/sleep\"\n", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held ? "held" : "plain");
    support::write_file(bin / "claude", "#!/bin/sh\nprintf '{\"loggedIn\": true, \"authMethod\": "
                                        "\"oauth\"}\\n'\n" +
                                            c.tail + "exit 0\n");
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
    support::EnvGuard path("PATH", bin.path().string() + ":" + env.agents.path_env());
    support::EnvGuard rec("RECORD", record.path().string());
    const auto start = std::chrono::steady_clock::now();
    const std::string got = answer(Harness::Claude, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.held) {
      EXPECT_EQ(got, "ERROR Claude Code did not answer within 10 seconds.");
      EXPECT_LT(took, std::chrono::milliseconds(12500));
      const int sleeper = std::stoi(support::read_file(record / "sleep"));
      EXPECT_TRUE(support::process_ends(sleeper)) << "the sleep survived";
    } else {
      EXPECT_EQ(got, R"j({"harness":"claude","signed_in":true,"detail":"Signed in (oauth)"})j");
      EXPECT_LT(took, std::chrono::seconds(2));
    }
  }
}

} // namespace
