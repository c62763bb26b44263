// External harnesses through corvanthis-ipc --stdin with the fake programs
// first on PATH, kept as transcripts under transcripts/: the harness list and
// sign-in checks, the refusals, a failing program and whole runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_agents.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

const fs::path kTranscripts = CORVANTHIS_AGENT_CLI_TRANSCRIPTS;
const fs::path kStreams = fs::path(CORVANTHIS_SOURCE_DIR) / "tests/fixtures/streams";
const std::vector<std::string> kEnds = {"status:done", "status:failed", "status:stopped"};

struct ExternalRuns {
  support::TempDir home{"corvanthis-transcript-home"};
  support::TempDir tmp{"corvanthis-transcript-tmp"};
  support::TempDir data{"corvanthis-transcript-data"};
  support::FakeAgents agents{{"claude", "codex", "gemini", "cursor-agent", "opencode", "agy"}};
  support::GitRepo repo;
  support::Normaliser normalise;
  std::vector<Json> entries;
  int channel = 0;

  ExternalRuns() {
    normalise.replace(fs::canonical(repo.path()).string(), "<project>");
    normalise.replace(repo.path().string(), "<project>");
    normalise.replace(home.path().string(), "<home>");
    normalise.replace(tmp.path().string(), "<tmp>");
    normalise.replace(data.path().string(), "<data>");
    normalise.replace(agents.bin().string(), "<agents>");
    normalise.replace(kStreams.string(), "<streams>");
  }
  // One tool with the fakes on PATH and `extra` (NAME=value) on top.
  std::unique_ptr<support::IpcTranscript> tool(std::vector<std::string> extra = {}) {
    // git's identity comes from this process, which the repository fixture set.
    std::vector<std::string> env = {
        "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
        "TMPDIR=" + tmp.path().string(), "PATH=" + agents.path_env(), "FAKE_CLAUDE=agent"};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<support::IpcTranscript>(data.path(), std::move(env));
  }
  // Starts a run on a channel of its own and waits for its last status.
  void run(support::IpcTranscript& ipc, const std::string& harness, const fs::path& folder,
           const std::string& objective, const std::string& access = "auto",
           const std::string& model = "", const Json& more = Json::object()) {
    ++channel;
    Json config = {{"project_path", folder.string()},
                   {"model", model},
                   {"objective", objective},
                   {"access", access},
                   {"harness", harness}};
    config.update(more);
    const Json answer = ipc.call(
        "agent_start", {{"config", config}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    if (answer.is_string() && !answer.get<std::string>().starts_with("ERROR "))
      ipc.until(channel, kEnds);
  }
  void take(support::IpcTranscript& ipc) {
    for (const auto& entry : ipc.finish())
      entries.push_back(normalise(entry));
  }
  void check(const std::string& name) { support::check_transcript(kTranscripts, name, entries); }
};

TEST(HarnessTranscripts, HarnessListAndSignIn) {
  ExternalRuns runs;
  auto ipc = runs.tool({"FAKE_AGENT_STDOUT={\"loggedIn\":true,\"authMethod\":\"oauth\"}"});
  ipc->call("agent_harnesses", Json::object());
  for (const std::string harness : {"claude", "codex", "grok", "vessric"})
    ipc->call("agent_check_signin", {{"harness", harness}});
  runs.take(*ipc);
  runs.check("harnesses");
}

TEST(HarnessTranscripts, Refusals) {
  ExternalRuns runs;
  support::GitRepo configured;
  runs.normalise.replace(fs::canonical(configured.path()).string(), "<configured>");
  runs.normalise.replace(configured.path().string(), "<configured>");
  fs::create_directory(configured / ".gemini");
  configured.write("opencode.json", "{}");
  fs::create_symlink(configured / "nowhere", configured / ".cursor");
  fs::create_directory(configured / ".agents");
  support::TempDir plain{"corvanthis-transcript-plain"};
  runs.normalise.replace(plain.path().string(), "<plain>");

  auto ipc = runs.tool();
  // Refused before the run starts.
  runs.run(*ipc, "claude", runs.repo.path(), "look", "ask");
  runs.run(*ipc, "gemini", runs.repo.path(), "look", "auto", "tiny:1b");
  runs.run(*ipc, "codex", runs.repo.path(), "look", "auto", "fake::model");
  runs.run(*ipc, "codex", runs.repo.path(), "\u3000\u3000");
  runs.run(*ipc, "cursor", runs.repo.path(), "look", "auto", "", {{"web", true}});
  runs.run(*ipc, "claude", runs.repo.path(), "look", "auto", "tiny:1b", {{"web", true}});
  runs.run(*ipc, "antigravity", plain.path(), "look", "read_only");
  // Refused by the run: an error, then "failed".
  runs.run(*ipc, "gemini", configured.path(), "/help");
  runs.run(*ipc, "gemini", runs.repo.path(), " /help");
  runs.run(*ipc, "cursor", runs.repo.path(), "  -x");
  runs.run(*ipc, "opencode", runs.repo.path(), "go", "auto", " -m");
  runs.run(*ipc, "opencode", configured.path(), "go");
  runs.run(*ipc, "cursor", configured.path(), "go");
  runs.run(*ipc, "antigravity", configured.path(), "go");
  runs.run(*ipc, "grok", runs.repo.path(), "go");
  support::write_file(runs.home / ".gemini/antigravity-cli/settings.json",
                      R"j({"agentMode":"Plan"})j");
  runs.run(*ipc, "antigravity", runs.repo.path(), "look", "read_only");
  runs.take(*ipc);
  runs.check("refusals");
}

TEST(HarnessTranscripts, CodexFailsWithExit7) {
  ExternalRuns runs;
  auto ipc = runs.tool({"FAKE_AGENT_STDERR=oops", "FAKE_AGENT_EXIT=7"});
  runs.run(*ipc, "codex", runs.repo.path(), "fix it");
  runs.take(*ipc);
  runs.check("codex_exit_7");
}

TEST(HarnessTranscripts, ClaudeGeminiAndAntigravityRuns) {
  ExternalRuns runs;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"claude", "claude/session.jsonl", "read_only"},
      {"gemini", "gemini/session.jsonl", "auto"},
      {"antigravity", "antigravity/session.jsonl", "auto"},
  };
  for (const auto& [harness, stream, access] : cases) {
    auto ipc = runs.tool(
        {"FAKE_AGENT_REPLAY=" + (kStreams / stream).string(), "FAKE_AGENT_TOUCH=README.md"});
    runs.run(*ipc, harness, runs.repo.path(), "do it", access);
    runs.take(*ipc);
  }
  runs.check("runs");
}

} // namespace
