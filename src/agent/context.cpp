/*
 * Reports what takes up a run's context, estimating tokens from text length alone. Skills are
 * measured first, because their share is taken off the prompt's estimate to avoid counting it
 * twice. The items then go in as system prompt, objective, tools and skills, and the total is
 * summed over the finished list. A separate helper joins the names of entries with or without a
 * value.
 */
#include "agent/context.h"

#include <fmt/format.h>

#include "agent/text.h"
#include "agent/tool_table.h"
#include "text/text.h"

namespace agent::context {

namespace {
// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx; a
// two-byte "é" counts once.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}
} // namespace

// Adding 3 before the division rounds up: 5 characters give 8 / 4 = 2, and empty text gives 0.
std::uint64_t estimate(std::string_view text) {
  return (chars(text) + 3) / 4;
}

types::AgentEvent vessric(std::string_view prompt, const std::vector<types::Json>& schemas,
                          std::string_view objective,
                          const std::vector<std::pair<std::string, std::string>>& skills,
                          std::optional<std::uint64_t> window) {
  types::AgentEvent::Context report;
  std::vector<types::ContextItem> skill_items;
  std::uint64_t skills_total = 0;
  for (const auto& [name, description] : skills) {
    // Measures the whole list line with the description cut at 240, while the detail shown below
    // is cut at 200.
    const auto tokens =
        estimate(fmt::format("- {}: {}", name, tools::truncate_chars(description, 240)));
    skills_total += tokens;
    skill_items.push_back({.kind = "skill",
                           .name = name,
                           .detail = tools::truncate_chars(description, 200),
                           .tokens = tokens});
  }
  const auto prompt_tokens = estimate(prompt);
  // The guard keeps the unsigned subtraction from wrapping. A prompt of 1000 tokens with 150 for
  // skills shows 850; if the skills' sum is larger, the item shows 0.
  report.items.push_back(
      {.kind = "system",
       .name = "System prompt",
       .detail = tools::truncate_chars(prompt, 4000),
       .tokens = prompt_tokens > skills_total ? prompt_tokens - skills_total : 0});
  report.items.push_back({.kind = "objective",
                          .name = "Objective",
                          .detail = tools::truncate_chars(objective, 4000),
                          .tokens = estimate(objective)});
  for (const auto& schema : schemas) {
    // A schema without a usable `function` object is still listed, as "?" with an empty
    // description, so its tokens are counted.
    const types::Json* function =
        schema.is_object() && schema.contains("function") ? &schema["function"] : nullptr;
    std::string name = "?";
    std::string description;
    if (function && function->is_object()) {
      if (function->contains("name") && (*function)["name"].is_string())
        name = (*function)["name"].get<std::string>();
      if (function->contains("description") && (*function)["description"].is_string())
        description = (*function)["description"].get<std::string>();
    }
    const std::string kind = name.starts_with("mcp__")                      ? "mcp"
                             : name == tools::name(tools::Tool::SearchDocs) ? "library"
                                                                            : "tool";
    // The estimate covers the full serialized schema, parameters included, not just the shortened
    // description.
    report.items.push_back({.kind = kind,
                            .name = name,
                            .detail = tools::truncate_chars(description, 200),
                            .tokens = estimate(schema.dump())});
  }
  for (auto& item : skill_items)
    report.items.push_back(std::move(item));
  for (const auto& item : report.items)
    report.total += item.tokens;
  // A window of 0 is treated like an absent one and left unset.
  if (window && *window != 0) report.window = window;
  return report;
}

std::string entry_names(const std::vector<std::pair<std::string, std::string>>& entries,
                        bool empty) {
  std::string out;
  for (const auto& [name, value] : entries) {
    // Keeps an entry when its emptiness matches the flag: for A="x" and B="", false gives "A" and
    // true gives "B".
    if (value.empty() != empty) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

} // namespace agent::context
