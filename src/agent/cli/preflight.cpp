/*
 * Looks for reasons to refuse a run and returns each as a message for the user, or no value when
 * it finds none. The Antigravity check covers read-only runs: it wants a git project first, then
 * searches the settings file in the home folder for values that would loosen the run. A settings
 * file that cannot be read or parsed is no reason to refuse. The Library check wants at least one
 * matching collection with indexed content. No state is kept between calls.
 */
#include "agent/cli/preflight.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <utf8.h>

#include "agent/cli/git.h"
#include "library/db.h"
#include "library/lib.h"
#include "text/text.h"
#include "types/json.h"

namespace agent::cli {
namespace {

// The value as written when it is a text that, trimmed, is neither empty nor
// one of `safe`.
std::optional<std::string> unsafe_text(const types::Json& settings, const char* key,
                                       std::initializer_list<std::string_view> safe) {
  // A missing key or a value of another type gives no finding. With "plan" among the accepted
  // values, " plan " passes because it is compared trimmed, while "Plan" is returned, since case
  // matters.
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const std::string value = it->get<std::string>();
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty() || std::find(safe.begin(), safe.end(), trimmed) != safe.end())
    return std::nullopt;
  return value;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  // Invalid UTF-8 is treated like an unreadable file, so the callers' parsing and messages only
  // meet valid text.
  if (!utf8::is_valid(out.begin(), out.end())) return std::nullopt;
  return out;
}

} // namespace

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset. Otherwise the settings path would be relative and point into
  // the current folder.
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::string> antigravity_preflight(types::Access access,
                                                 const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& home) {
  if (access != types::Access::ReadOnly) return std::nullopt;
  // The git test comes before the home test, so it holds even when no home folder is known.
  if (!git_toplevel(project))
    return "Antigravity can only run Read only in a git project: it has no read-only mode of its "
           "own, so the run is checked against git afterwards. Use Auto, another harness, or `git "
           "init` this folder.";
  if (!home) return std::nullopt;
  const auto file = *home / ".gemini" / "antigravity-cli" / "settings.json";
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  const types::Json settings = types::parse_or_discarded(*text);
  std::string finding;
  // The checks form a chain and only the first finding is reported. With agentMode "plan" and
  // toolPermission "always", the first test passes and the message names toolPermission.
  if (auto mode = unsafe_text(settings, "agentMode", {"plan", "default"})) {
    finding = fmt::format("set agentMode to \"{}\"", *mode);
  } else if (auto permission =
                 unsafe_text(settings, "toolPermission", {"strict", "request-review"})) {
    finding = fmt::format("set toolPermission to \"{}\"", *permission);
  } else if (settings.is_object() && settings.contains("permissions") &&
             settings["permissions"].is_object()) {
    const auto& permissions = settings["permissions"];
    // Only a non-empty array counts as pre-approval; an empty `allow` list is accepted.
    if (auto allow = permissions.find("allow");
        allow != permissions.end() && allow->is_array() && !allow->empty())
      finding = "pre-approve actions in permissions.allow";
  }
  if (finding.empty()) return std::nullopt;
  return fmt::format("Your Antigravity settings ({}) {}, so a Read only run could change things. "
                     "Change it back, or use another harness.",
                     file.string(), finding);
}

std::optional<std::string> library_preflight(const std::filesystem::path& library_folder,
                                             const std::vector<std::string>& ids) {
  auto lib = library::Lib::read_only(library_folder, nullptr);
  if (!lib) return "there is no Library yet. Index a collection on the Library page first.";
  auto collections =
      lib->db([](library::db::Connection& db) { return library::db::list_collections(db); });
  // A database error becomes the refusal text, so a failed query blocks the run instead of passing
  // as an empty Library.
  if (!collections) return collections.error();
  for (const auto& collection : *collections) {
    // A collection without chunks never counts, even when its id was asked for. One match is
    // enough, and an empty `ids` accepts any: with "a" at 0 chunks and "b" at 40, asking for "a"
    // is refused while asking for nothing in particular passes.
    if (collection.chunks == 0) continue;
    if (ids.empty() || std::find(ids.begin(), ids.end(), collection.id) != ids.end())
      return std::nullopt;
  }
  return "no indexed collection matches. Index one on the Library page first.";
}

} // namespace agent::cli
