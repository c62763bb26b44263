// The harness commands and external runs through corvanthis-ipc, with the
// fakes first on PATH and a temporary HOME and TMPDIR.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_agents.h"
#include "support/git_repo.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::Json;

// A private home, temporary folder and data folder for corvanthis-ipc. Each call() starts a new
// process on the same data folder, so a later call can read what an earlier run stored. The
// folders and fakes are declared before env because the constructor builds the variables from
// their paths.
struct Ipc {
  support::TempDir home{"corvanthis-ipc-home"};
  support::TempDir tmp{"corvanthis-ipc-tmp"};
  support::TempDir data{"corvanthis-ipc-data"};
  support::FakeAgents agents;
  std::vector<std::string> env;

  // The extra variables let a test steer the fakes. They come first in the list, ahead of the
  // settings for the folders, PATH and git.
  explicit Ipc(const std::vector<std::string>& programs, std::vector<std::string> extra = {})
      : agents(programs), env(std::move(extra)) {
    env.push_back("HOME=" + home.path().string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("TMPDIR=" + tmp.path().string());
    env.push_back("PATH=" + agents.path_env());
    env.push_back("FAKE_CLAUDE=agent");
    for (const auto& entry : support::GitRepo::env())
      env.push_back(entry);
  }
  // The arguments travel as one JSON text in a single argv entry, so no shell quoting is involved.
  std::vector<std::string> argv(const std::string& command, const Json& args) const {
    return {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
            command, args.dump()};
  }
  support::ProcessResult call(const std::string& command, const Json& args = Json::object()) {
    return support::run_process(argv(command, args), {.env = env, .timeout = 30s});
  }
};

TEST(HarnessIpc, HarnessListAndSignIn) {
  // The fake prints this JSON as its sign-in status. The authMethod value reappears in the detail
  // as "Signed in (oauth)".
  Ipc ipc({"codex", "claude"}, {"FAKE_AGENT_STDOUT={\"loggedIn\":true,\"authMethod\":\"oauth\"}"});
  auto listed = ipc.call("agent_harnesses");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = Json::parse(listed.out);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].dump(),
            R"j({"harness":"vessric","name":"Corvanthis","installed":true,"path":null})j");
  EXPECT_EQ(rows[2]["path"], (ipc.agents.bin() / "codex").string());
  EXPECT_EQ(rows[3]["installed"], false);

  auto signin = ipc.call("agent_check_signin", {{"harness", "claude"}});
  ASSERT_EQ(signin.exit_code, 0) << signin.out << signin.err;
  EXPECT_EQ(Json::parse(signin.out).dump(),
            R"j({"harness":"claude","signed_in":true,"detail":"Signed in (oauth)"})j");
  auto missing = ipc.call("agent_check_signin", {{"harness", "gemini"}});
  // A refused command exits with 1 and writes its message to standard output behind "ERROR ", so
  // the tests read out and not err.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "ERROR Gemini CLI is not installed.\n");
}

TEST(HarnessIpc, AntigravityReadOnlyStartRefusals) {
  Ipc ipc({"agy"});
  support::TempDir plain;
  support::GitRepo repo;
  // The request stays the same apart from the folder, so the two refusals below come from the
  // folder and the settings file.
  const auto start = [&](const fs::path& folder) {
    return ipc.call("agent_start", {{"config",
                                     {{"project_path", folder.string()},
                                      {"model", ""},
                                      {"objective", "look"},
                                      {"access", "read_only"},
                                      {"harness", "antigravity"}}},
                                    {"onEvent", "__CHANNEL__:1"}});
  };
  EXPECT_EQ(start(plain.path()).out,
            "ERROR Antigravity can only run Read only in a git project: it has no read-only mode "
            "of its own, so the run is checked against git afterwards. Use Auto, another harness, "
            "or `git init` this folder.\n");
  // The settings file is written only after the first refusal. The second call uses a real
  // repository, which passes the git check and so reaches the check of agentMode.
  const auto settings = ipc.home / ".gemini/antigravity-cli/settings.json";
  support::write_file(settings, R"j({"agentMode":"Plan"})j");
  EXPECT_EQ(start(repo.path()).out,
            "ERROR Your Antigravity settings (" + settings.string() +
                ") set agentMode to \"Plan\", so a Read only run could change things. Change it "
                "back, or use another harness.\n");
}

TEST(HarnessIpc, AStopEndsARunAndItsStoredEventsAreRedacted) {
  support::GitRepo repo;
  // The fake prints a line with a token and then sleeps, which keeps the run alive until the stop
  // is sent.
  Ipc ipc({"claude"}, {"FAKE_AGENT_STDOUT=Authorization: Bearer abc123", "FAKE_AGENT_THEN=sleep"});
  // Start and stop go to one long-lived process through --stdin, one command per line: the name, a
  // blank and the JSON arguments.
  support::LiveProcess tool({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                             ipc.data.path().string(), "--stdin"},
                            ipc.env);
  tool.write("agent_start " +
             Json{{"config",
                   {{"project_path", repo.path().string()},
                    {"model", ""},
                    {"objective", "look"},
                    {"access", "read_only"},
                    {"harness", "claude"}}},
                  {"onEvent", "__CHANNEL__:1"}}
                 .dump() +
             "\n");
  auto answer = tool.wait_for([](const std::string& l) { return l.starts_with("ANSWER 1 "); }, 30s);
  ASSERT_TRUE(answer);
  // The prefix "ANSWER 1 " is 9 characters long. What follows is a JSON string holding the run's
  // id, which is needed to stop the run and to read it back.
  const std::string id = Json::parse(answer->substr(9)).get<std::string>();
  // The search is for "Authorization:" alone, so a line with the token still in it would also be
  // caught and then fail the next check with its text shown.
  auto secret = tool.wait_for(
      [](const std::string& l) { return l.find("Authorization:") != std::string::npos; }, 30s);
  ASSERT_TRUE(secret);
  EXPECT_NE(secret->find("Authorization: [REDACTED]"), std::string::npos) << *secret;
  const auto stop_at = std::chrono::steady_clock::now();
  tool.write("agent_stop " + Json{{"id", id}}.dump() + "\n");
  auto stopped = tool.wait_for(
      [](const std::string& l) { return l.find(R"j("state":"stopped")j") != std::string::npos; },
      30s);
  ASSERT_TRUE(stopped);
  // The wait above allows 30 seconds, but the stop has to take effect within 2. A slow stop
  // therefore fails here with a time, not as a missing event.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);
  // The process must have ended before the stored run is read, because the next call opens the
  // same data folder from a new process.
  tool.write("wait\n");
  tool.close_input();
  ASSERT_TRUE(tool.wait(20s));

  auto stored = ipc.call("agent_get", {{"id", id}});
  ASSERT_EQ(stored.exit_code, 0) << stored.out << stored.err;
  EXPECT_NE(stored.out.find("Authorization: [REDACTED]"), std::string::npos) << stored.out;
  // The live event was already checked; this covers the stored copy, which must not hold the token
  // in any other place either.
  EXPECT_EQ(stored.out.find("abc123"), std::string::npos);
  // TMPDIR points to this folder, so an entry left in it would be a temporary file that the run
  // did not remove.
  EXPECT_EQ(std::distance(fs::directory_iterator(ipc.tmp.path()), fs::directory_iterator()), 0);
}

} // namespace
