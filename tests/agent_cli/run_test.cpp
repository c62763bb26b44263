// External runs driven end to end against fake programs: what each program
// is given, the events of its output, usage, the ends, the stop, refusals and
// the temporary files.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/cli/cli.h"
#include "agent/session.h"
#include "library/db.h"
#include "library/mcp_server.h"
#include "support/fake_agents.h"
#include "support/git_repo.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::Access;
using types::Harness;
using types::Json;

const fs::path kRuns = fs::path(CORVANTHIS_SOURCE_DIR) / "tests" / "fixtures" / "runs";

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
    ++n;
  return n;
}

struct ExternalRunEnv {
  support::TempDir home{"corvanthis-cli-home"};
  support::TempDir tmp{"corvanthis-cli-tmp"};
  support::TempDir record{"corvanthis-cli-record"};
  support::GitRepo repo;
  support::FakeAgents agents{{"claude", "codex", "gemini", "cursor-agent", "opencode", "agy"}};
  support::EnvGuard home_env{"HOME", home.path().string()};
  support::EnvGuard path_env{"PATH", agents.path_env()};
  support::EnvGuard tmp_env{"TMPDIR", tmp.path().string()};
  support::EnvGuard claude_mode{"FAKE_CLAUDE", "agent"};
  support::EnvGuard record_env{"FAKE_AGENT_RECORD", record.path().string()};

  std::mutex mutex;
  std::vector<Json> events;
  std::vector<usage::NewUsage> usage;
  std::shared_ptr<agent::Session> session;

  types::AgentConfig config(Harness harness, Access access = Access::Auto) {
    return {.project_path = repo.path().string(),
            .objective = "fix it",
            .access = access,
            .harness = harness};
  }
  void prepare(types::AgentConfig config) {
    session = agent::Session::create("run-1", config, fs::canonical(repo.path()).string(),
                                     [this](types::AgentEvent event) {
                                       std::lock_guard lock(mutex);
                                       events.push_back(types::to_json(event));
                                     });
    session->set_recorder([this](usage::NewUsage u) {
      std::lock_guard lock(mutex);
      usage.push_back(std::move(u));
    });
  }
  void go(types::AgentConfig c,
          const std::optional<library::mcp_server::Launch>& launch = std::nullopt) {
    prepare(std::move(c));
    if (launch)
      session->library_launch.set(std::make_shared<const library::mcp_server::Launch>(*launch));
    agent::cli::run(*session, "http://127.0.0.1:11434");
  }
  std::vector<std::string> args() const { return split_nul(support::read_file(record / "args")); }
  // "type: text" per event, status and context shown by their word.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string type = e["type"];
      if (type == "note")
        out.push_back("note: " + e["text"].get<std::string>());
      else if (type == "error")
        out.push_back("error: " + e["message"].get<std::string>());
      else if (type == "status")
        out.push_back("status: " + e["state"].get<std::string>());
      else if (type == "done")
        out.push_back("done: " + types::dump(e));
      else if (type == "tool_call")
        out.push_back("tool_call: " + e["summary"].get<std::string>());
      else if (type == "tool_result")
        out.push_back("tool_result: " + e["summary"].get<std::string>());
      else
        out.push_back(type);
    }
    return out;
  }
  std::vector<std::string> of(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
};

TEST(ExternalRun, ClaudeCodeReadOnlyFromStartToDone) {
  for (const bool key : {false, true}) {
    ExternalRunEnv run;
    support::EnvGuard replay("FAKE_AGENT_REPLAY", (kRuns / "claude-readonly.jsonl").string());
    support::EnvGuard api_key("ANTHROPIC_API_KEY",
                              key ? std::optional<std::string>("sk-x") : std::nullopt);
    run.go(run.config(Harness::Claude, Access::ReadOnly));
    EXPECT_EQ(run.args(), (std::vector<std::string>{
                              "--print", "--verbose", "--output-format", "stream-json",
                              "--restricted", "--safe-mode", "--strict-mcp-config", "--tools",
                              "Read,Glob,Grep", "--permission-mode", "dontAsk", "--", "fix it"}));
    EXPECT_EQ(
        run.lines(),
        (std::vector<std::string>{
            "context",
            "note: Launching Claude Code · Using your signed-in Claude Code account. ☁ Project "
            "content may be sent to Anthropic and use your plan's usage.",
            "note: Changes made by this harness are not checkpointed; use git to undo them.",
            "note: Session ready · model claude-x · tools Read, Edit · 0 skills", "tool_call: $ ls",
            "tool_result: a.txt", "note: Usage: $0.1235 reported by Claude Code",
            R"(done: {"type":"done","summary":"All good","steps":2})", "status: done"}));
    EXPECT_EQ(run.events[0]["items"].size(), 2u); // no environment item
    ASSERT_EQ(run.usage.size(), 1u);
    const auto& u = run.usage[0];
    EXPECT_EQ(u.provider, "Claude Code");
    EXPECT_EQ(u.model, "claude-code::claude-x");
    EXPECT_EQ(u.source, "agent");
    EXPECT_EQ(u.ref, "run-1");
    EXPECT_EQ(u.input, 15u);
    EXPECT_EQ(u.output, 3u);
    EXPECT_EQ(u.cost, 0.123456);
    EXPECT_FALSE(u.local);
    EXPECT_EQ(u.api_equivalent, !key);
    EXPECT_EQ(support::read_file(run.record / "cwd"),
              fs::canonical(run.repo.path()).string() + "\n");
  }
}

TEST(ExternalRun, EndsOfTheProgram) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> expected; // the errors and the final status
  };
  const std::vector<Case> cases = {
      {{{"FAKE_AGENT_STDERR", "oops"}, {"FAKE_AGENT_EXIT", "7"}},
       {"error: Codex stopped with exit code 7: oops", "status: failed"}},
      {{{"FAKE_AGENT_STDOUT", "last words\n{\"type\":\"x\"}"}, {"FAKE_AGENT_THEN", "kill"}},
       {"error: Codex stopped with no exit code: last words", "status: failed"}},
      {{{"FAKE_AGENT_REPLAY", (kRuns / "codex-error.jsonl").string()}},
       {"error: model not found", "status: failed"}},
      {{}, {R"(done: {"type":"done","summary":"Codex finished.","steps":1})", "status: done"}},
  };
  for (const auto& c : cases) {
    ExternalRunEnv run;
    std::vector<std::unique_ptr<support::EnvGuard>> guards;
    for (const auto& [name, value] : c.env)
      guards.push_back(std::make_unique<support::EnvGuard>(name, value));
    run.go(run.config(Harness::Codex));
    std::vector<std::string> ends;
    for (auto& line : run.lines())
      if (line.starts_with("error") || line.starts_with("status") || line.starts_with("done"))
        ends.push_back(line);
    EXPECT_EQ(ends, c.expected);
  }
}

TEST(ExternalRun, AProgramThatClosesItsOutputAndStaysIsKilledLater) {
  ExternalRunEnv run;
  support::EnvGuard then("FAKE_AGENT_THEN", "close-sleep");
  const auto start = std::chrono::steady_clock::now();
  run.go(run.config(Harness::Codex));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(run.of("error"), (std::vector<std::string>{"error: Codex stopped with no exit code"}));
  EXPECT_EQ(run.lines().back(), "status: failed");
  const int pid = std::stoi(support::read_file(run.record / "pid"));
  EXPECT_TRUE(support::group_ends(pid));
}

TEST(ExternalRun, InvalidTextAndSecretsInTheOutput) {
  {
    ExternalRunEnv run;
    support::EnvGuard replay("FAKE_AGENT_REPLAY", (kRuns / "invalid-utf8.jsonl").string());
    run.go(run.config(Harness::Codex));
    auto lines = run.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "note: bad \xEF\xBF\xBD\xEF\xBF\xBD byte"),
              lines.end());
    EXPECT_EQ(run.lines().back(), "status: done");
    EXPECT_EQ(run.of("done")[0], R"(done: {"type":"done","summary":"after","steps":1})");
    ASSERT_EQ(run.usage.size(), 1u);
    EXPECT_EQ(run.usage[0].provider, "Codex");
    EXPECT_EQ(run.usage[0].model, "codex::default");
  }
  {
    ExternalRunEnv run;
    support::EnvGuard replay("FAKE_AGENT_REPLAY", (kRuns / "secret.jsonl").string());
    run.go(run.config(Harness::Codex));
    const std::string all = types::dump(Json(run.events));
    EXPECT_EQ(all.find("abc123"), std::string::npos);
    EXPECT_EQ(all.find("sk-abc"), std::string::npos);
    EXPECT_EQ(run.of("note: Authorization")[0], "note: Authorization: [REDACTED]");
    EXPECT_EQ(run.of("done")[0], R"(done: {"type":"done","summary":"key [REDACTED]","steps":1})");
  }
}

TEST(ExternalRun, AStopEndsASilentProgramAndRemovesItsFiles) {
  ExternalRunEnv run;
  support::EnvGuard then("FAKE_AGENT_THEN", "sleep");
  run.prepare(run.config(Harness::Gemini, Access::ReadOnly));
  std::thread task([&] { agent::cli::run(*run.session, ""); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(run.record / "child") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(run.record / "gemini-settings"));
  EXPECT_EQ(entries(run.tmp.path()), 1u);
  const auto start = std::chrono::steady_clock::now();
  run.session->stop();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(run.session->summary().state, "stopped");
  EXPECT_TRUE(run.of("error").empty());
  EXPECT_EQ(entries(run.tmp.path()), 0u);
  EXPECT_TRUE(support::group_ends(std::stoi(support::read_file(run.record / "pid"))));
  EXPECT_EQ(support::read_file(run.record / "gemini-settings"),
            R"({"hooksConfig":{"enabled":false},"mcp":{"allowed":["corvanthis-none"]},)"
            R"("tools":{"exclude":["run_shell_command","web_fetch","google_web_search"]}})");
  const auto env = support::read_file(run.record / "env");
  EXPECT_NE(env.find("\nGEMINI_API_KEY=\n"), std::string::npos);
  EXPECT_NE(env.find("\nGEMINI_CLI_SYSTEM_SETTINGS_PATH=" + run.tmp.path().string() +
                     "/corvanthis-gemini-"),
            std::string::npos);
}

TEST(ExternalRun, Refusals) {
  ExternalRunEnv run;
  fs::create_directory(run.repo / ".gemini");
  support::write_file(run.repo / "opencode.json", "{}");
  fs::create_directory(run.repo / ".opencode");
  fs::create_symlink(run.repo / "nowhere", run.repo / ".cursor");
  const auto with = [&](Harness harness, std::string objective, std::string model = "") {
    auto c = run.config(harness);
    c.objective = std::move(objective);
    c.model = std::move(model);
    return c;
  };
  const std::vector<std::pair<types::AgentConfig, std::string>> cases = {
      {with(Harness::Gemini, "/help"),
       "This project has its own .gemini settings, which Gemini would load and could run code "
       "from. Remove or rename .gemini, or use another harness."},
      {with(Harness::Cursor, "  -x"),
       "Cursor would read an objective that starts with a dash as one of its flags. Start the "
       "objective with a word instead."},
      {with(Harness::OpenCode, "go", " -m"),
       "OpenCode cannot use a model name that starts with a dash."},
      {with(Harness::OpenCode, "go"),
       "This project has a opencode.json file or folder, which OpenCode would load: its own "
       "permissions, plugins and MCP servers. Those could allow more than the access level you "
       "chose. Remove or rename opencode.json, or use another harness."},
      {with(Harness::Cursor, "go"),
       "This project has a .cursor file or folder, which Cursor would load: its own permissions, "
       "hooks, MCP servers and rules. Those could allow more than the access level you chose. "
       "Remove or rename .cursor, or use another harness."},
      {with(Harness::Grok, "-go"),
       "Grok was not found on this computer. Install its command-line tool, run it once in a "
       "terminal to sign in, then launch again."},
  };
  for (const auto& [config, message] : cases) {
    run.events.clear();
    run.go(config);
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"error: " + message, "status: failed"}));
  }
  EXPECT_EQ(entries(run.tmp.path()), 0u);
  EXPECT_FALSE(fs::exists(run.record / "args"));

  // The .gemini folder is tested before the slash; without it the slash refuses.
  fs::remove(run.repo / ".gemini");
  fs::create_symlink(run.repo / "nowhere", run.repo / ".gemini"); // dangling: no refusal
  run.events.clear();
  run.go(with(Harness::Gemini, " /help"));
  EXPECT_EQ(run.lines()[0], "error: Gemini would read an objective that starts with / as one of "
                            "its slash commands. Start the objective with a word instead.");
}

TEST(ExternalRun, ClaudeCodeGetsTrustedToolServersInAPrivateFile) {
  ExternalRunEnv run;
  support::write_file(run.home / ".corvanthis/mcp.json",
                      R"({"mcpServers":{"b":{"command":"srv-b","enabled":true},)"
                      R"("a":{"command":"srv-a","args":["-v"],"env":{"K":"V"},"enabled":true,)"
                      R"("trusted":true}}})");
  auto config = run.config(Harness::Claude, Access::Ask);
  config.mcp = true;
  run.go(config);
  EXPECT_EQ(run.of("note: MCP")[0], "note: MCP servers passed to Claude Code (trusted only): a");
  EXPECT_EQ(run.of("note: Claude Code cannot")[0],
            "note: Claude Code cannot ask for approval while it runs, so this run goes ahead as "
            "Auto, without asking.");
  EXPECT_EQ(support::read_file(run.record / "mcp-config.mode"), "600\n");
  EXPECT_EQ(support::read_file(run.record / "mcp-config"),
            R"({"mcpServers":{"a":{"args":["-v"],"command":"srv-a","env":{"K":"V"}}}})");
  auto path = support::read_file(run.record / "mcp-config.path");
  path.pop_back();
  EXPECT_TRUE(path.starts_with((run.tmp / "corvanthis-mcp-").string())) << path;
  EXPECT_FALSE(fs::exists(path));
  const auto args = run.args();
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 4, args.begin() + 9),
      (std::vector<std::string>{"--restricted", "--mcp-config", path, "--allowedTools", "mcp__a"}));
}

TEST(ExternalRun, CodexSearchesTheLibraryThroughItsServer) {
  ExternalRunEnv run;
  support::TempDir data;
  {
    auto db = library::db::open(data / "library");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO collections(id, name, created_at) VALUES ('c', 'C', 'now');"
                         "INSERT INTO docs(collection_id, path, name, status, chunks) VALUES"
                         " ('c', '/x', 'x', 'indexed', 4);"));
  }
  auto config = run.config(Harness::Codex);
  config.library = types::AgentLibrary{.collections = {"c"}};
  config.mcp = true;
  run.go(config, library::mcp_server::Launch{.program = "/opt/corvanthis",
                                             .library_folder = data / "library",
                                             .ollama = "http://127.0.0.1:11434",
                                             .collections = {"c"}});
  EXPECT_EQ(run.of("note: MCP")[0], "note: MCP tools are not passed to Codex.");
  EXPECT_EQ(run.of("note: Library")[0],
            "note: Library search on: Codex can search your documents (read-only, embeddings "
            "through Ollama).");
  const auto args = run.args();
  ASSERT_GE(args.size(), 12u);
  EXPECT_EQ(args[args.size() - 12], R"(-c)");
  EXPECT_EQ(args[args.size() - 11], R"(mcp_servers.corvanthis_library.command="/opt/corvanthis")");
  EXPECT_EQ(args[args.size() - 2], "--");

  // Without collections indexed under that id the run goes on without search.
  run.events.clear();
  config.library = types::AgentLibrary{.collections = {"other"}};
  run.go(config, library::mcp_server::Launch{.program = "/opt/corvanthis",
                                             .library_folder = data / "library",
                                             .ollama = "http://127.0.0.1:11434",
                                             .collections = {"other"}});
  EXPECT_EQ(run.of("note: Library")[0],
            "note: Library search skipped: no indexed collection matches. Index one on the "
            "Library page first.");
}

TEST(ExternalRun, AntigravityReadOnlyChangesFailTheRun) {
  ExternalRunEnv run;
  std::string touched;
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("f{:02}.txt", i);
    run.repo.write(name, "x\n");
    touched += name + " ";
  }
  run.repo.commit("twelve");
  support::EnvGuard touch("FAKE_AGENT_TOUCH", touched);
  run.go(run.config(Harness::Antigravity, Access::ReadOnly));
  EXPECT_EQ(run.of("error"),
            (std::vector<std::string>{
                "error: Antigravity changed files in Read only mode: f00.txt, f01.txt, f02.txt, "
                "f03.txt, f04.txt, f05.txt, f06.txt, f07.txt, f08.txt, f09.txt and 2 more. Use git "
                "to review or undo them."}));
  EXPECT_EQ(run.lines().back(), "status: failed");
  EXPECT_EQ(run.of("note: Antigravity's")[0],
            "note: Antigravity's own web tools can't be turned off from here: this run may read "
            "web pages. Pages are untrusted data.");
}

TEST(ExternalRun, UsageOfRoutedAndCursorRuns) {
  {
    ExternalRunEnv run;
    support::EnvGuard replay("FAKE_AGENT_REPLAY", (kRuns / "claude-readonly.jsonl").string());
    auto config = run.config(Harness::Claude);
    config.model = " qwen3 ";
    run.go(config);
    ASSERT_EQ(run.usage.size(), 1u);
    EXPECT_EQ(run.usage[0].provider, "Ollama");
    EXPECT_EQ(run.usage[0].model, " qwen3 ");
    EXPECT_TRUE(run.usage[0].local);
    EXPECT_FALSE(run.usage[0].cost);
    EXPECT_EQ(run.of("note: Launching")[0],
              "note: Launching Claude Code · Routed to local model  qwen3  via "
              "http://127.0.0.1:11434");
    const auto env = support::read_file(run.record / "env");
    EXPECT_NE(env.find("\nANTHROPIC_BASE_URL=http://127.0.0.1:11434\n"), std::string::npos);
    EXPECT_NE(env.find("\nANTHROPIC_API_KEY=\n"), std::string::npos);
  }
  {
    ExternalRunEnv run;
    support::EnvGuard replay("FAKE_AGENT_REPLAY", (kRuns / "cursor-usage.jsonl").string());
    run.go(run.config(Harness::Cursor));
    ASSERT_EQ(run.usage.size(), 1u);
    EXPECT_EQ(run.usage[0].provider, "Cursor");
    EXPECT_EQ(run.usage[0].model, "cursor::default");
    EXPECT_TRUE(run.usage[0].api_equivalent);
    EXPECT_EQ(run.usage[0].cost, 0.02);
  }
}

// An entry without a label is recorded as the format that reported it: on the
// dispatch Claude Code, Codex and the Gemini CLI share, a Claude Code run's
// Codex turn is Codex's; labelled ones take the configured or reported model.
TEST(ExternalRun, UsageIsRecordedAsTheFormatThatReportedIt) {
  struct Case {
    Harness harness;
    std::string model;
    std::string output;
    std::string provider;
    std::string reference;
  };
  const std::vector<Case> cases = {
      {Harness::Gemini, "",
       R"({"type":"init","model":"gem-2"})"
       "\n"
       R"({"type":"result","status":"success","stats":{"input_tokens":3,"output_tokens":1}})",
       "Gemini CLI", "gemini::gem-2"},
      {Harness::OpenCode, " m1 ",
       R"({"type":"step_finish","part":{"tokens":{"input":3,"output":1}}})", "OpenCode",
       "opencode::m1"},
      {Harness::Antigravity, "",
       R"({"event":"init","init":{"model":"agy-1"}})"
       "\n"
       R"({"event":"result","result":{"usage":{"input_tokens":3,"output_tokens":1}}})",
       "Antigravity", "antigravity::agy-1"},
      {Harness::Claude, "",
       R"({"type":"turn.completed","usage":{"input_tokens":3,"output_tokens":1}})", "Codex",
       "codex::default"},
  };
  for (const auto& c : cases) {
    ExternalRunEnv run;
    support::TempDir fixture{"corvanthis-cli-usage"};
    std::ofstream(fixture / "out.jsonl") << c.output << "\n";
    support::EnvGuard replay("FAKE_AGENT_REPLAY", (fixture / "out.jsonl").string());
    auto config = run.config(c.harness);
    config.model = c.model;
    run.go(config);
    ASSERT_EQ(run.usage.size(), 1u) << c.reference;
    EXPECT_EQ(run.usage[0].provider, c.provider);
    EXPECT_EQ(run.usage[0].model, c.reference);
    EXPECT_FALSE(run.usage[0].local) << c.reference;
    EXPECT_EQ(run.of("status:"), std::vector<std::string>{"status: done"}) << c.reference;
  }
}

} // namespace
