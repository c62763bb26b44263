// Skills: a folder holding a "SKILL.md" of instructions for an agent, with
// reference files beside it. Found afresh on every call (no cache) under
// ~/.corvanthis/skills and, when included, ~/.claude/skills.
//
// Every function is synchronous, keeps no state and may run on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace state {
struct AppState;
}

namespace skills {

struct Skill {
  std::string id; // the folder's path as reached from the scanned root
  std::string name;
  std::string description;
  std::string dir;    // equal to `id`
  std::string source; // "Corvanthis" or "Claude Code"
};
types::Json to_json(const Skill& skill);

// $HOME/.corvanthis/skills and $HOME/.claude/skills; "Could not find your
// home folder." without HOME. Neither is created or checked.
std::expected<std::filesystem::path, std::string> vessric_dir();
std::expected<std::filesystem::path, std::string> claude_dir();

// The key/value pairs of a text's front matter.
std::map<std::string, std::string> front_matter(std::string_view text);

// The skills under `root` (links followed, depth 5, dot entries pruned,
// nested skill folders dropped), sorted by lower-cased name. Never fails.
std::vector<Skill> scan(const std::filesystem::path& root, std::string_view source);

// Own skills, then Claude Code's when included; the first of each name wins.
std::vector<Skill> discover(bool include_claude);

// The setting "include_claude_skills": on unless a stored boolean says false.
bool include_claude(state::AppState& app);

// The discovered skill with this id; "That skill is no longer in the
// library. Rescan." otherwise.
std::expected<Skill, std::string> find(state::AppState& app, std::string_view id);

// The text an agent reads: SKILL.md with the list of other files, or the
// one named file of the skill folder, which must stay inside it.
std::expected<std::string, std::string> load(std::string_view dir,
                                             std::optional<std::string_view> file = std::nullopt);

// The entries of the folder but SKILL.md and dot names, byte order.
std::vector<std::string> other_files(const std::filesystem::path& dir);

} // namespace skills
