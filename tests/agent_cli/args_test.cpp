// The argument lists, environments, isolation settings and context event of
// each harness.
#include <gtest/gtest.h>

#include "agent/cli/args.h"
#include "types/json.h"

namespace {

using agent::cli::McpArgs;
using types::Access;
using types::AgentConfig;
using types::Harness;
using Args = std::vector<std::string>;

// Builds the configs used below. The project path is padded with blanks on purpose, so an expected
// "/work/p" also checks that the path is trimmed. The model is passed on untouched, which lets a
// test give it blanks of its own. Fields without a parameter here, such as claude_setup, keep
// their defaults.
AgentConfig config(Harness harness, Access access, std::string model = "", bool web = false) {
  return {.project_path = " /work/p ",
          .model = std::move(model),
          .objective = "fix it",
          .access = access,
          .harness = harness,
          .web = web};
}

// Each row holds a config, an optional MCP setup and the complete argument list expected from
// harness_args. Whole vectors are compared, so a missing flag, an extra one or a changed order
// fails the row. Changing a flag for one harness means updating its rows for each access, model
// and web setting listed.
TEST(HarnessArgs, ListsPerHarness) {
  // config() has no parameter for claude_setup, so it is set afterwards. Compared with the other
  // Claude rows, its list has neither --restricted nor --safe-mode, and Skill joins the tools.
  AgentConfig claude_setup = config(Harness::Claude, Access::Auto);
  claude_setup.claude_setup = true;
  // The two MCP setups differ in user_servers. With it set, --safe-mode disappears while
  // --restricted stays; with library_only both remain. In both cases the config path and the
  // allowed tool names are passed on, and --strict-mcp-config is still expected.
  const McpArgs user{.config_path = "/tmp/m.json", .allowed = {"mcp__a"}, .user_servers = true};
  const McpArgs library_only{.config_path = "/tmp/m.json",
                             .allowed = {"mcp__corvanthis_library__library_search"}};
  // Models are not treated alike: Codex receives " llama3 " with its blanks, while Cursor's "
  // gpt-5 " ends up as --model=gpt-5. The first two rows both ask for web, yet the one with a
  // local model and read-only access expects web_search="disabled" and the other "live". Codex and
  // Claude get the objective after "--", which keeps text that begins with a dash from being read
  // as an option; Gemini and Grok get it joined to a flag with "=".
  const std::vector<std::tuple<AgentConfig, std::optional<McpArgs>, Args>> cases = {
      {config(Harness::Codex, Access::ReadOnly, " llama3 ", true),
       {},
       {"exec",
        "--json",
        "--color",
        "never",
        "--sandbox",
        "read-only",
        "--ignore-user-config",
        "--ignore-rules",
        "--skip-git-repo-check",
        "--ephemeral",
        "-C",
        "/work/p",
        "-c",
        R"(web_search="disabled")",
        "--oss",
        "--local-provider",
        "ollama",
        "-m",
        " llama3 ",
        "--",
        "fix it"}},
      {config(Harness::Codex, Access::Auto, "", true),
       {},
       {"exec", "--json", "--color", "never", "--sandbox", "workspace-write",
        "--ignore-user-config", "--ignore-rules", "--skip-git-repo-check", "--ephemeral", "-C",
        "/work/p", "-c", R"(web_search="live")", "--", "fix it"}},
      {config(Harness::Claude, Access::ReadOnly),
       {},
       {"--print", "--verbose", "--output-format", "stream-json", "--restricted", "--safe-mode",
        "--strict-mcp-config", "--tools", "Read,Glob,Grep", "--permission-mode", "dontAsk", "--",
        "fix it"}},
      {config(Harness::Claude, Access::ReadOnly, "", true),
       {},
       {"--print", "--verbose", "--output-format", "stream-json", "--restricted", "--safe-mode",
        "--allowedTools", "WebFetch,WebSearch", "--strict-mcp-config", "--tools",
        "Read,Glob,Grep,WebFetch,WebSearch", "--permission-mode", "dontAsk", "--", "fix it"}},
      {config(Harness::Claude, Access::Auto, "qwen3"),
       user,
       {"--print", "--verbose", "--output-format", "stream-json", "--restricted", "--mcp-config",
        "/tmp/m.json", "--allowedTools", "mcp__a", "--strict-mcp-config", "--tools",
        "Read,Glob,Grep,Edit,Write", "--permission-mode", "acceptEdits", "--model", "qwen3", "--",
        "fix it"}},
      {config(Harness::Claude, Access::Auto),
       library_only,
       {"--print", "--verbose", "--output-format", "stream-json", "--restricted", "--safe-mode",
        "--mcp-config", "/tmp/m.json", "--allowedTools", "mcp__corvanthis_library__library_search",
        "--strict-mcp-config", "--tools", "Read,Glob,Grep,Edit,Write", "--permission-mode",
        "acceptEdits", "--", "fix it"}},
      {claude_setup,
       {},
       {"--print", "--verbose", "--output-format", "stream-json", "--strict-mcp-config", "--tools",
        "Read,Glob,Grep,Edit,Write,Skill", "--permission-mode", "acceptEdits", "--", "fix it"}},
      {config(Harness::Gemini, Access::ReadOnly),
       {},
       {"--output-format", "stream-json", "--skip-trust", "--extensions=none",
        "--allowed-mcp-server-names=corvanthis-none", "--approval-mode", "plan",
        "--prompt=fix it"}},
      {config(Harness::Cursor, Access::ReadOnly, " gpt-5 "),
       {},
       {"-p", "--output-format", "stream-json", "--trust", "--workspace", "/work/p", "--mode",
        "ask", "--model=gpt-5", "fix it"}},
      {config(Harness::Cursor, Access::Auto),
       {},
       {"-p", "--output-format", "stream-json", "--trust", "--workspace", "/work/p", "--force",
        "fix it"}},
      {config(Harness::OpenCode, Access::ReadOnly, "m"),
       {},
       {"run", "--format", "json", "--dir", "/work/p", "--agent", "plan", "--model=m", "fix it"}},
      {config(Harness::OpenCode, Access::Ask),
       {},
       {"run", "--format", "json", "--dir", "/work/p", "--auto", "fix it"}},
      {config(Harness::Grok, Access::ReadOnly),
       {},
       {"--output-format", "streaming-json", "--no-auto-update", "--cwd", "/work/p", "--tools",
        "read_file,grep,list_dir", "--disable-web-search", "--single=fix it"}},
      {config(Harness::Grok, Access::ReadOnly, "", true),
       {},
       {"--output-format", "streaming-json", "--no-auto-update", "--cwd", "/work/p", "--tools",
        "read_file,grep,list_dir,web_search,web_fetch", "--single=fix it"}},
      {config(Harness::Grok, Access::Auto, "grok-4"),
       {},
       {"--output-format", "streaming-json", "--no-auto-update", "--cwd", "/work/p", "--yolo",
        "--disallowed-tools", "run_terminal_cmd", "--disable-web-search", "--model=grok-4",
        "--single=fix it"}},
      {config(Harness::Antigravity, Access::Auto, "g3"),
       {},
       {"--output-format", "stream-json", "--disable-slash-commands", "--sandbox",
        "--dangerously-skip-permissions", "--model=g3", "-p", "fix it"}},
      {config(Harness::Antigravity, Access::ReadOnly),
       {},
       {"--output-format", "stream-json", "--disable-slash-commands", "-p", "fix it"}},
  };
  // Harness and access do not identify a row alone, since Claude with Auto appears three times.
  // The printed lists tell such rows apart.
  for (const auto& [c, mcp, expected] : cases)
    EXPECT_EQ(agent::cli::harness_args(c, mcp), expected)
        << types::to_string(c.harness) << " " << types::to_string(c.access);
}

TEST(HarnessArgs, CodexLibraryServer) {
  // The program path contains double quotes, and the expected command shows them escaped with
  // backslashes. Without that the quoted value after -c would end early. The two collections
  // become one argument, "c1,c2".
  const library::mcp_server::Launch launch{.program = "/opt/my \"app\"/corvanthis",
                                           .library_folder = "/data/library",
                                           .ollama = "http://127.0.0.1:11434",
                                           .collections = {"c1", "c2"}};
  // The adjacent raw strings join into a single element, so the args array is one value behind its
  // -c. A comma between them would turn it into several arguments.
  EXPECT_EQ(
      agent::cli::codex_library_args(launch),
      (Args{"-c", R"(mcp_servers.corvanthis_library.command="/opt/my \"app\"/corvanthis")", "-c",
            R"(mcp_servers.corvanthis_library.args=["--mcp-library", "--data-dir", )"
            R"("/data/library", "--ollama", "http://127.0.0.1:11434", "--collections", )"
            R"("c1,c2"])",
            "-c", R"(mcp_servers.corvanthis_library.enabled_tools=["library_search"])", "-c",
            R"(mcp_servers.corvanthis_library.default_tools_approval_mode="approve")", "-c",
            "mcp_servers.corvanthis_library.startup_timeout_sec=20"}));
}

TEST(HarnessArgs, Environments) {
  using Env = agent::cli::EnvPairs;
  const std::string endpoint = " http://127.0.0.1:11434/ ";
  // With a model, Claude is pointed at the endpoint and the same model name fills each of the
  // model variables, blanks included. The pairs are compared in order.
  EXPECT_EQ(agent::cli::harness_env(config(Harness::Claude, Access::Auto, " q "), endpoint),
            (Env{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:11434"},
                 {"ANTHROPIC_AUTH_TOKEN", "ollama"},
                 {"ANTHROPIC_API_KEY", ""},
                 {"ANTHROPIC_MODEL", " q "},
                 {"ANTHROPIC_DEFAULT_OPUS_MODEL", " q "},
                 {"ANTHROPIC_DEFAULT_SONNET_MODEL", " q "},
                 {"ANTHROPIC_DEFAULT_HAIKU_MODEL", " q "},
                 {"ANTHROPIC_SMALL_FAST_MODEL", " q "},
                 {"CLAUDE_CODE_SUBAGENT_MODEL", " q "},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));
  // The same endpoint without a model yields no variables for Claude, so it is the model that
  // switches the local setup on.
  EXPECT_EQ(agent::cli::harness_env(config(Harness::Claude, Access::Auto), endpoint), Env{});
  EXPECT_EQ(agent::cli::harness_env(config(Harness::Codex, Access::Auto, "q"), endpoint),
            (Env{{"CODEX_OSS_BASE_URL", "http://127.0.0.1:11434/v1"}}));
  // Read-only access adds "edit":"deny" to the permissions, and web turns both web entries to
  // allow. Shell commands are denied here and in the Auto case below.
  EXPECT_EQ(agent::cli::harness_env(config(Harness::OpenCode, Access::ReadOnly, "", true), ""),
            (Env{{"OPENCODE_DISABLE_PROJECT_CONFIG", "true"},
                 {"OPENCODE_PERMISSION",
                  R"({"edit":"deny","bash":"deny","webfetch":"allow","websearch":"allow"})"}}));
  // The index picks the second pair, the place OPENCODE_PERMISSION has in the list above, so a
  // change to the order of the pairs must be followed here. Under Auto the edit entry is left out
  // rather than set to allow.
  EXPECT_EQ(agent::cli::harness_env(config(Harness::OpenCode, Access::Auto), "")[1].second,
            R"({"bash":"deny","webfetch":"deny","websearch":"deny"})");
  EXPECT_EQ(agent::cli::harness_env(config(Harness::Grok, Access::Auto), ""),
            (Env{{"XAI_API_KEY", ""}, {"GROK_CODE_XAI_API_KEY", ""}}));
  EXPECT_EQ(agent::cli::harness_env(config(Harness::Antigravity, Access::Auto), ""),
            (Env{{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}}));

  // The argument decides about the web tools: false excludes web_fetch and google_web_search, true
  // takes them off the list. run_shell_command stays excluded either way. The allowed server name
  // is the one given to --allowed-mcp-server-names in the Gemini row above.
  EXPECT_EQ(agent::cli::gemini_settings(false),
            R"({"hooksConfig":{"enabled":false},"mcp":{"allowed":["corvanthis-none"]},)"
            R"("tools":{"exclude":["run_shell_command","web_fetch","google_web_search"]}})");
  EXPECT_EQ(agent::cli::gemini_settings(true),
            R"({"hooksConfig":{"enabled":false},"mcp":{"allowed":["corvanthis-none"]},)"
            R"("tools":{"exclude":["run_shell_command"]}})");
}

TEST(HarnessArgs, ContextEventShowsFlagsAndEnvironmentNames) {
  auto gemini = config(Harness::Gemini, Access::ReadOnly);
  auto env = agent::cli::harness_env(gemini, "");
  // This pair has a value, so it is listed under "set:". The pairs from harness_env show up under
  // "cleared:" instead, and the two groups are joined by a semicolon.
  env.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", "/tmp/g.json");
  // A window of 0 is reported as null, so it means the same to the reader of the event as a size
  // that is not known.
  auto event = agent::context::cli("Gemini CLI", "fix it", agent::cli::gemini_args(gemini), env,
                                   std::uint64_t{0});
  // The event gives variable names but never the value /tmp/g.json. The --prompt argument is
  // missing from the flags because the objective has an item of its own, and only that item
  // carries tokens, so the total is 2 + 0 + 0 = 2.
  EXPECT_EQ(
      types::dump(types::to_json(event)),
      R"({"type":"context","items":[{"kind":"objective","name":"Objective","detail":"fix it",)"
      R"("tokens":2},{"kind":"flags","name":"Flags","detail":"--output-format stream-json )"
      R"(--skip-trust --extensions=none --allowed-mcp-server-names=corvanthis-none )"
      R"(--approval-mode plan","tokens":0},{"kind":"env","name":"Environment","detail":)"
      R"("set: GEMINI_CLI_SYSTEM_SETTINGS_PATH (names only); cleared: GEMINI_API_KEY, )"
      R"(GOOGLE_API_KEY, GOOGLE_GENAI_USE_VERTEXAI, GOOGLE_CLOUD_PROJECT, )"
      R"(GOOGLE_CLOUD_LOCATION, GOOGLE_APPLICATION_CREDENTIALS","tokens":0}],"total":2,)"
      R"("window":null,"note":"Gemini CLI adds its own system prompt, tools and project )"
      R"(instructions; they are not counted here."})");

  auto cursor = config(Harness::Cursor, Access::Auto);
  auto report = std::get<types::AgentEvent::Context>(
      agent::context::cli("Cursor", "fix it", agent::cli::cursor_args(cursor),
                          agent::cli::harness_env(cursor, ""), std::uint64_t{8192}));
  // This has to be an ASSERT, since the lines after it index into items and a shorter list would
  // be read past its end.
  ASSERT_EQ(report.items.size(), 3u);
  // Cursor takes the objective as a bare last argument, unlike Gemini's --prompt=, and it is left
  // out of the flags here as well.
  EXPECT_EQ(report.items[1].detail,
            "-p --output-format stream-json --trust --workspace /work/p --force");
  // With nothing set, the "set:" part and its separator are dropped, not printed empty.
  EXPECT_EQ(report.items[2].detail, "cleared: CURSOR_API_KEY");
  EXPECT_EQ(report.window, 8192u);

  // Claude without a model has an empty environment, as the test above shows. The item is then
  // omitted, leaving the objective and the flags.
  auto claude = config(Harness::Claude, Access::Auto);
  report = std::get<types::AgentEvent::Context>(
      agent::context::cli("Claude Code", "fix it", agent::cli::claude_args(claude, {}),
                          agent::cli::harness_env(claude, ""), std::nullopt));
  EXPECT_EQ(report.items.size(), 2u); // no environment item
}

} // namespace
