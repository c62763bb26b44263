#include "agent/cli/preflight.h"

#include <algorithm>
#include <cstdlib>

#include "agent/cli/harnesses.h"
#include "library/db.h"
#include "library/lib.h"

namespace agent::cli {

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::string> harness_preflight(const types::AgentConfig& config,
                                             const std::filesystem::path& project) {
  const auto check = descriptor(config.harness).preflight;
  return check ? check(config, project) : std::nullopt;
}

std::optional<std::string> library_preflight(const std::filesystem::path& library_folder,
                                             const std::vector<std::string>& ids) {
  auto lib = library::Lib::read_only(library_folder, nullptr);
  if (!lib) return "there is no Library yet. Index a collection on the Library page first.";
  auto collections =
      lib->db([](library::db::Connection& db) { return library::db::list_collections(db); });
  if (!collections) return collections.error();
  for (const auto& collection : *collections) {
    if (collection.chunks == 0) continue;
    if (ids.empty() || std::find(ids.begin(), ids.end(), collection.id) != ids.end())
      return std::nullopt;
  }
  return "no indexed collection matches. Index one on the Library page first.";
}

} // namespace agent::cli
