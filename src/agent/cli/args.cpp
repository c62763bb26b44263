#include "agent/cli/args.h"

#include <fmt/format.h>

#include "agent/context.h"
#include "agent/text.h"
#include "text/text.h"
#include "types/json.h"

namespace agent::cli {
namespace {

using types::Access;
using types::Harness;

bool read_only(const types::AgentConfig& config) {
  return config.access == Access::ReadOnly;
}
std::string trimmed(std::string_view text) {
  return std::string(text::trim(text));
}
std::string json_string(std::string_view text) {
  std::string out;
  types::append_string(out, text);
  return out;
}
// The endpoint without surrounding white space and slashes.
std::string base_address(std::string_view endpoint) {
  std::string_view text = text::trim(endpoint);
  text = text::ascii_trim(text, "/");
  return std::string(text::trim(text));
}

} // namespace

bool names_model(const types::AgentConfig& config) {
  return !text::trim(config.model).empty();
}

std::vector<std::string> codex_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"exec",
                                "--json",
                                "--color",
                                "never",
                                "--sandbox",
                                read_only(config) ? "read-only" : "workspace-write",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--skip-git-repo-check",
                                "--ephemeral",
                                "-C",
                                trimmed(config.project_path),
                                "-c"};
  const bool model = names_model(config);
  args.push_back(config.web && !model ? R"(web_search="live")" : R"(web_search="disabled")");
  if (model) args.insert(args.end(), {"--oss", "--local-provider", "ollama", "-m", config.model});
  args.insert(args.end(), {"--", config.objective});
  return args;
}

std::vector<std::string> claude_args(const types::AgentConfig& config,
                                     const std::optional<McpArgs>& mcp) {
  std::vector<std::string> args{"--print", "--verbose", "--output-format", "stream-json"};
  if (!config.claude_setup) {
    args.push_back("--restricted");
    if (!(mcp && mcp->user_servers)) args.push_back("--safe-mode");
  }
  if (mcp) args.insert(args.end(), {"--mcp-config", mcp->config_path});
  std::vector<std::string> allowed = mcp ? mcp->allowed : std::vector<std::string>{};
  if (config.web) allowed.insert(allowed.end(), {"WebFetch", "WebSearch"});
  if (!allowed.empty()) {
    std::string joined;
    for (const auto& name : allowed)
      joined += (joined.empty() ? "" : ",") + name;
    args.insert(args.end(), {"--allowedTools", joined});
  }
  std::string tools = read_only(config) ? "Read,Glob,Grep" : "Read,Glob,Grep,Edit,Write";
  if (config.claude_setup) tools += ",Skill";
  if (config.web) tools += ",WebFetch,WebSearch";
  args.insert(args.end(), {"--strict-mcp-config", "--tools", tools, "--permission-mode",
                           read_only(config) ? "dontAsk" : "acceptEdits"});
  if (names_model(config)) args.insert(args.end(), {"--model", config.model});
  args.insert(args.end(), {"--", config.objective});
  return args;
}

std::vector<std::string> gemini_args(const types::AgentConfig& config) {
  return {"--output-format",
          "stream-json",
          "--skip-trust",
          "--extensions=none",
          "--allowed-mcp-server-names=corvanthis-none",
          "--approval-mode",
          read_only(config) ? "plan" : "auto_edit",
          "--prompt=" + config.objective};
}

std::vector<std::string> cursor_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"-p",      "--output-format", "stream-json",
                                "--trust", "--workspace",     trimmed(config.project_path)};
  if (read_only(config))
    args.insert(args.end(), {"--mode", "ask"});
  else
    args.push_back("--force");
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.push_back(config.objective);
  return args;
}

std::vector<std::string> opencode_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"run", "--format", "json", "--dir", trimmed(config.project_path)};
  if (read_only(config))
    args.insert(args.end(), {"--agent", "plan"});
  else
    args.push_back("--auto");
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.push_back(config.objective);
  return args;
}

std::vector<std::string> grok_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"--output-format", "streaming-json", "--no-auto-update", "--cwd",
                                trimmed(config.project_path)};
  if (!read_only(config))
    args.insert(args.end(), {"--yolo", "--disallowed-tools", "run_terminal_cmd"});
  else
    args.insert(args.end(), {"--tools", config.web ? "read_file,grep,list_dir,web_search,web_fetch"
                                                   : "read_file,grep,list_dir"});
  if (!config.web) args.push_back("--disable-web-search");
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.push_back("--single=" + config.objective);
  return args;
}

std::vector<std::string> antigravity_args(const types::AgentConfig& config) {
  std::vector<std::string> args{"--output-format", "stream-json", "--disable-slash-commands"};
  if (!read_only(config)) args.insert(args.end(), {"--sandbox", "--dangerously-skip-permissions"});
  if (names_model(config)) args.push_back("--model=" + trimmed(config.model));
  args.insert(args.end(), {"-p", config.objective});
  return args;
}

std::vector<std::string> harness_args(const types::AgentConfig& config,
                                      const std::optional<McpArgs>& mcp) {
  switch (config.harness) {
  case Harness::Claude:
    return claude_args(config, mcp);
  case Harness::Codex:
    return codex_args(config);
  case Harness::Gemini:
    return gemini_args(config);
  case Harness::Cursor:
    return cursor_args(config);
  case Harness::OpenCode:
    return opencode_args(config);
  case Harness::Grok:
    return grok_args(config);
  case Harness::Antigravity:
    return antigravity_args(config);
  case Harness::Vessric:
    break;
  }
  return {};
}

std::vector<std::string> codex_library_args(const library::mcp_server::Launch& launch) {
  const std::string prefix = "mcp_servers.corvanthis_library.";
  std::string args = "[";
  for (const auto& arg : launch.args())
    args += (args.size() > 1 ? ", " : "") + json_string(arg);
  args += "]";
  return {"-c", prefix + "command=" + json_string(text::valid_utf8(launch.program.string())),
          "-c", prefix + "args=" + args,
          "-c", prefix + R"(enabled_tools=["library_search"])",
          "-c", prefix + R"(default_tools_approval_mode="approve")",
          "-c", prefix + "startup_timeout_sec=20"};
}

EnvPairs harness_env(const types::AgentConfig& config, std::string_view endpoint) {
  const bool model = names_model(config);
  switch (config.harness) {
  case Harness::Claude: {
    if (!model) return {};
    EnvPairs env{{"ANTHROPIC_BASE_URL", base_address(endpoint)},
                 {"ANTHROPIC_AUTH_TOKEN", "ollama"},
                 {"ANTHROPIC_API_KEY", ""}};
    for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                             "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                             "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
      env.emplace_back(name, config.model);
    env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    return env;
  }
  case Harness::Codex:
    if (!model) return {};
    return {{"CODEX_OSS_BASE_URL", base_address(endpoint) + "/v1"}};
  case Harness::Gemini:
    return {{"GEMINI_API_KEY", ""},
            {"GOOGLE_API_KEY", ""},
            {"GOOGLE_GENAI_USE_VERTEXAI", ""},
            {"GOOGLE_CLOUD_PROJECT", ""},
            {"GOOGLE_CLOUD_LOCATION", ""},
            {"GOOGLE_APPLICATION_CREDENTIALS", ""}};
  case Harness::Cursor:
    return {{"CURSOR_API_KEY", ""}};
  case Harness::OpenCode: {
    const char* web = config.web ? "allow" : "deny";
    types::Json permission = types::Json::object();
    if (read_only(config)) permission["edit"] = "deny";
    permission["bash"] = "deny";
    permission["webfetch"] = web;
    permission["websearch"] = web;
    return {{"OPENCODE_DISABLE_PROJECT_CONFIG", "true"},
            {"OPENCODE_PERMISSION", types::dump(permission)}};
  }
  case Harness::Grok:
    return {{"XAI_API_KEY", ""}, {"GROK_CODE_XAI_API_KEY", ""}};
  case Harness::Antigravity:
    return {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}};
  case Harness::Vessric:
    break;
  }
  return {};
}

std::string gemini_settings(bool web) {
  types::Json exclude = types::Json::array({"run_shell_command"});
  if (!web) {
    exclude.push_back("web_fetch");
    exclude.push_back("google_web_search");
  }
  types::Json settings = types::Json::object();
  settings["hooksConfig"] = {{"enabled", false}};
  settings["mcp"] = {{"allowed", types::Json::array({"corvanthis-none"})}};
  settings["tools"] = {{"exclude", std::move(exclude)}};
  return types::dump(settings);
}

} // namespace agent::cli

namespace agent::context {

types::AgentEvent cli(std::string_view name, std::string_view objective,
                      const std::vector<std::string>& args, const cli::EnvPairs& env,
                      std::optional<std::uint64_t> window) {
  std::string flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool before_objective =
        (arg == "--" || arg == "-p") && i + 1 < args.size() && args[i + 1] == objective;
    if (arg == objective || arg == fmt::format("--prompt={}", objective) || before_objective)
      continue;
    flags += (flags.empty() ? "" : " ") + arg;
  }
  types::AgentEvent::Context report;
  report.items.push_back({.kind = "objective",
                          .name = "Objective",
                          .detail = tools::truncate_chars(objective, 4000),
                          .tokens = estimate(objective)});
  report.items.push_back(
      {.kind = "flags", .name = "Flags", .detail = tools::truncate_chars(flags, 1000)});
  if (!env.empty()) {
    std::string detail;
    if (auto set = entry_names(env, false); !set.empty()) detail = "set: " + set + " (names only)";
    if (auto cleared = entry_names(env, true); !cleared.empty())
      detail += (detail.empty() ? "" : "; ") + ("cleared: " + cleared);
    report.items.push_back({.kind = "env", .name = "Environment", .detail = std::move(detail)});
  }
  report.total = report.items.front().tokens;
  if (window && *window != 0) report.window = window;
  report.note =
      fmt::format("{} adds its own system prompt, tools and project instructions; they are not "
                  "counted here.",
                  name);
  return report;
}

} // namespace agent::context
