// One queue of everything that waits for a person's yes or no: the open
// approvals of live agent sessions and the waiting decisions of flow runs.
// Nothing is stored; every listing is built from the live state, and an
// answer is routed back to the session or flow run that asked. The window,
// the tray's watcher and the phone all list and answer through these two
// operations, so they see the same items in the same order under the same ids.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "flows/runner/decisions.h"
#include "types/json.h"

namespace state {
struct AppState;
}

namespace approvals {

enum class Kind { Agent, Gate, Shell };
std::string_view to_text(Kind kind);

struct Item {
  std::string id; // the approval id, or "{run id}:{node id}"
  Kind kind = Kind::Agent;
  std::string source;
  std::string tool;
  std::string summary;
  std::string detail;
  std::string since; // RFC 3339 UTC
  std::optional<std::string> session_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
};
// All eleven keys; an absent one as null.
types::Json to_json(const Item& item);

inline constexpr std::size_t kObjectiveChars = 70;
inline constexpr std::size_t kPreviewChars = 160;

// The trimmed first line of `text`, cut to `max` characters with "…".
std::string clip(std::string_view text, std::size_t max);

// Items from the gathered rows, oldest `since` first, then by id.
std::vector<Item> build(const std::vector<agent::Registry::Waiting>& agents,
                        const std::vector<flows::runner::DecisionInfo>& decisions);
// The queue now; never fails.
std::vector<Item> list(state::AppState& app);
// Answers the item `id` of `items` (a list from `list`).
std::expected<void, std::string> resolve_in(const std::vector<Item>& items, std::string_view id,
                                            bool allow, state::AppState& app);

} // namespace approvals
