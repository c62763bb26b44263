/*
 * Binds a search to a fixed set of indexed collections and turns its hits into text a model can
 * cite. `resolve` supplies the library handle and server address, `from_lib` picks the collections
 * once, and `search_k` narrows that set per call and formats the passages. The set is not
 * refreshed, so a collection indexed later needs a new tool.
 */
#include "library/agent.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "library/search.h"
#include "ollama/endpoint.h"
#include "text/text.h"

namespace library::agent {
namespace {

// Lowers through ICU rather than byte by byte, so names beyond ASCII match too: "ÄPFEL" and
// "äpfel" compare equal.
std::string lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  s.toLower().toUTF8String(out);
  return out;
}

} // namespace

std::expected<AgentTool, std::string> AgentTool::resolve(state::AppState& app,
                                                         const std::vector<std::string>& ids) {
  auto endpoint = ollama::endpoint(app);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return from_lib(Lib::desktop(app), std::move(*endpoint), ids);
}

std::expected<AgentTool, std::string> AgentTool::from_lib(Lib lib, std::string endpoint,
                                                          const std::vector<std::string>& ids) {
  auto all = lib.db([](db::Connection& c) { return db::list_collections(c); });
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& c : *all)
    if (c.chunks > 0 && (ids.empty() || std::find(ids.begin(), ids.end(), c.id) != ids.end()))
      kept.emplace_back(c.id, c.name);
  // Refusing an empty set here means `search_k` has at least one collection to search and to name
  // in its error. Ids that match nothing are otherwise passed over silently.
  if (kept.empty())
    return std::unexpected(std::string("The Library has no indexed collection to give the agent. "
                                       "Index one on the Library page first."));
  return AgentTool(std::move(lib), std::move(endpoint), std::move(kept));
}

std::expected<std::string, std::string>
AgentTool::search_k(const std::string& query, const std::optional<std::string>& collection,
                    std::size_t k) {
  std::vector<std::string> ids;
  std::string wanted = collection ? std::string(text::trim(*collection)) : std::string();
  if (!wanted.empty()) {
    const std::string wanted_lower = lower(wanted);
    std::string names;
    for (const auto& [id, name] : collections_) {
      // Names match in any letter case, ids only exactly. Collections that share a name are all
      // searched.
      if (lower(name) == wanted_lower || id == wanted) ids.push_back(id);
      names += (names.empty() ? "" : ", ") + name;
    }
    if (ids.empty())
      return std::unexpected(
          fmt::format("No collection named \"{}\". Available: {}.", wanted, names));
  } else {
    for (const auto& entry : collections_)
      ids.push_back(entry.first);
  }
  auto hits = ask::search_collections(lib_, endpoint_, ids, query, k);
  if (!hits) return std::unexpected(std::move(hits.error()));
  // Finding nothing is an answer for the model, not a failure.
  if (hits->empty()) return std::string("No matching passages in the Library.");
  std::string out;
  std::size_t n = 0;
  for (const auto& hit : *hits) {
    // `n` still counts the passages already written, so the first gets no blank line before it;
    // `++n` below then numbers from 1.
    if (n) out += "\n\n";
    out += fmt::format("[{}] {} ({})\n{}", ++n, search::location(hit), hit.collection_name,
                       text::first_chars(hit.text, 1500));
  }
  out += "\n\nCite passages by number and file name.";
  return out;
}

} // namespace library::agent
