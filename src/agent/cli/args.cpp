// The readers of the descriptors' argument lists and environments, the
// helpers the builders share, and the context event.
#include "agent/cli/args.h"

#include <fmt/format.h>

#include "agent/cli/harnesses.h"
#include "agent/context.h"
#include "agent/text.h"
#include "text/text.h"
#include "types/json.h"

namespace agent::cli {

// Turns a run's configuration into the arguments and environment of an external program, and into
// the event that shows them. harness_args and harness_env look up the harness's descriptor and
// call its builder, while the small functions beside them test, trim or quote single values.
// context::cli takes the finished lists and reports them without the environment's values. No
// state is kept between calls.
bool read_only(const types::AgentConfig& config) {
  return config.access == types::Access::ReadOnly;
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim(text));
}

std::string json_string(std::string_view text) {
  std::string out;
  types::append_string(out, text);
  return out;
}

// The first trim exposes slashes hidden behind spaces, and the last removes a space that stood
// before a slash: "host /" becomes "host".
std::string base_address(std::string_view endpoint) {
  std::string_view text = text::trim(endpoint);
  text = text::ascii_trim(text, "/");
  return std::string(text::trim(text));
}

bool names_model(const types::AgentConfig& config) {
  return !text::trim(config.model).empty();
}

std::vector<std::string> harness_args(const types::AgentConfig& config,
                                      const std::optional<McpArgs>& mcp) {
  // A descriptor may have no builder; the program then gets no arguments. harness_env treats a
  // missing env builder the same way.
  const auto args = descriptor(config.harness).args;
  return args ? args(config, mcp) : std::vector<std::string>{};
}

EnvPairs harness_env(const types::AgentConfig& config, std::string_view endpoint) {
  const auto env = descriptor(config.harness).env;
  return env ? env(config, endpoint) : EnvPairs{};
}

} // namespace agent::cli

namespace agent::context {

types::AgentEvent cli(std::string_view name, std::string_view objective,
                      const std::vector<std::string>& args, const cli::EnvPairs& env,
                      std::optional<std::uint64_t> window) {
  std::string flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A "--" or "-p" is dropped only when the objective follows it directly. With the objective
    // "fix it", the arguments --model, m, -p, "fix it" leave the flags "--model m".
    const bool before_objective =
        (arg == "--" || arg == "-p") && i + 1 < args.size() && args[i + 1] == objective;
    if (arg == objective || arg == fmt::format("--prompt={}", objective) || before_objective)
      continue;
    flags += (flags.empty() ? "" : " ") + arg;
  }
  types::AgentEvent::Context report;
  // The shown text is cut to 4000 characters, but the estimate covers the whole objective.
  report.items.push_back({.kind = "objective",
                          .name = "Objective",
                          .detail = tools::truncate_chars(objective, 4000),
                          .tokens = estimate(objective)});
  report.items.push_back(
      {.kind = "flags", .name = "Flags", .detail = tools::truncate_chars(flags, 1000)});
  // With both kinds present the detail reads "set: A (names only); cleared: B".
  if (!env.empty()) {
    std::string detail;
    if (auto set = entry_names(env, false); !set.empty()) detail = "set: " + set + " (names only)";
    if (auto cleared = entry_names(env, true); !cleared.empty())
      detail += (detail.empty() ? "" : "; ") + ("cleared: " + cleared);
    report.items.push_back({.kind = "env", .name = "Environment", .detail = std::move(detail)});
  }
  // Relies on the objective being the first item; flags and environment add nothing to the total.
  report.total = report.items.front().tokens;
  // A window of zero counts as unknown and stays unset.
  if (window && *window != 0) report.window = window;
  report.note =
      fmt::format("{} adds its own system prompt, tools and project instructions; they are not "
                  "counted here.",
                  name);
  return report;
}

} // namespace agent::context
