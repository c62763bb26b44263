// The commit and pull-request texts the ship dialog offers: what they are
// written from, the template they fall back to, the prompt a model gets and
// the reading of its reply. Pure functions; the model call lives with the
// ship commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace ship::text {

// What both text builders work from.
struct TextIn {
  std::string task;
  std::string summary; // the agent's closing summary
  std::vector<std::string> files;
  std::vector<std::string> checks; // commands listed under "How to test"
  std::string diff_stat;
  std::string diff;                  // at most 6144 bytes
  std::vector<std::string> withheld; // files whose contents no model sees
};

struct Draft {
  std::string commit_message;
  std::string pr_title;
  std::string pr_body;
  std::string source = "template"; // "model" or "template"
  std::optional<std::string> note; // why a template stands in for a model's text
  bool operator==(const Draft&) const = default;
};
types::Json to_json(const Draft& draft);

inline constexpr std::size_t kTitleLimit = 72;

// The words joined by single spaces, at most `max` characters; a shortened
// text ends in "…", cut at a space past half the limit when there is one.
std::string clip(std::string_view text, std::size_t max);
// "## How to test" and one "- `command`" line each.
std::string how_to_test(const std::vector<std::string>& commands);
// The texts built from the input alone, with `note`.
Draft from_template(const TextIn& input, std::optional<std::string> note);
// The one user message that asks a model for the texts.
std::string prompt(const TextIn& input);
// The texts of a reply in the prompt's format, or none when it has no
// subject or no pull-request body.
std::optional<Draft> parse(std::string_view reply, const std::vector<std::string>& checks);

} // namespace ship::text
