/*
 * Merges two sources of waiting questions into one list and sends each answer back to its source.
 * `list` copies the pending rows out of the app state, `build` turns them into sorted items, and
 * `resolve_in` looks an id up in such a list and follows the item's kind to an agent session or to
 * the flow decisions. The optional ids on an item are its routing data: a session and approval id
 * for agents, a run and node id for flows.
 */
#include "approvals/approvals.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/state.h"
#include "runs/flight/flight.h"
#include "text/text.h"

namespace approvals {
namespace {

types::Json or_null(const std::optional<std::string>& value) {
  return value ? types::Json(*value) : types::Json();
}

constexpr std::string_view kMissing =
    "That approval is missing its session or run, so it cannot be answered from the queue.";

} // namespace

std::string_view to_text(Kind kind) {
  switch (kind) {
  case Kind::Agent:
    return "agent";
  case Kind::Gate:
    return "gate";
  case Kind::Shell:
    return "shell";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer; without this
  // return the function would run off its end, which is undefined behaviour.
  return "agent";
}

types::Json to_json(const Item& item) {
  return types::Json{{"id", item.id},
                     {"kind", to_text(item.kind)},
                     {"source", item.source},
                     {"tool", item.tool},
                     {"summary", item.summary},
                     {"detail", item.detail},
                     {"since", item.since},
                     {"session_id", or_null(item.session_id)},
                     {"approval_id", or_null(item.approval_id)},
                     {"run_id", or_null(item.run_id)},
                     {"node_id", or_null(item.node_id)}};
}

std::string clip(std::string_view text, std::size_t max) {
  // The largest possible limit leaves all cutting to the next step, so comparing the two sizes
  // tells whether anything was dropped.
  const std::string line = runs::flight::first_line(text, std::numeric_limits<std::size_t>::max());
  const std::string_view kept = text::first_chars(line, max);
  // `max` counts characters while the sizes are in bytes, but a shorter prefix still means a cut.
  // The ellipsis comes on top of `max`: with 3, "abcd" gives "abc…" and "abc" stays as it is.
  if (kept.size() < line.size()) return fmt::format("{}…", kept);
  return line;
}

std::vector<Item> build(const std::vector<agent::Registry::Waiting>& agents,
                        const std::vector<flows::runner::DecisionInfo>& decisions) {
  std::vector<Item> items;
  for (const auto& session : agents)
    for (const auto& approval : session.approvals)
      items.push_back(
          Item{.id = approval.id,
               .kind = Kind::Agent,
               .source = fmt::format("Agent · {}", clip(session.objective, kObjectiveChars)),
               .tool = approval.tool,
               .summary = clip(approval.preview, kPreviewChars),
               .detail = approval.preview,
               .since = approval.since,
               .session_id = session.session_id,
               .approval_id = approval.id,
               .run_id = std::nullopt,
               .node_id = std::nullopt});
  for (const auto& decision : decisions) {
    // Any kind other than "shell" is shown as a human gate.
    const bool shell = decision.kind == "shell";
    // Run "r1" and node "n2" give "r1:n2". The joined id is only compared as a whole and never
    // split again; answering uses the separate run and node fields.
    items.push_back(Item{.id = fmt::format("{}:{}", decision.run_id, decision.node_id),
                         .kind = shell ? Kind::Shell : Kind::Gate,
                         .source = fmt::format("Flow · {}", decision.title),
                         .tool = shell ? "shell" : "human gate",
                         .summary = decision.note,
                         .detail = decision.text,
                         .since = decision.since,
                         .session_id = std::nullopt,
                         .approval_id = std::nullopt,
                         .run_id = decision.run_id,
                         .node_id = decision.node_id});
  }
  // Times are compared as text, which matches time order only while they all share one format and
  // UTC offset. The id settles equal times, so the order doesn't depend on which source came
  // first.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.since != b.since) return a.since < b.since;
    return a.id < b.id;
  });
  return items;
}

std::vector<Item> list(state::AppState& app) {
  std::vector<agent::Registry::Waiting> agents;
  // A source that isn't set up adds no rows, so the other one is still listed.
  if (app.agents) agents = app.agents->pending();
  std::vector<flows::runner::DecisionInfo> decisions;
  if (app.decisions) decisions = app.decisions->waiting();
  return build(agents, decisions);
}

std::expected<void, std::string> resolve_in(const std::vector<Item>& items, std::string_view id,
                                            bool allow, state::AppState& app) {
  auto item = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  if (item == items.end())
    return std::unexpected(std::string("That approval was already answered."));
  if (item->kind == Kind::Agent) {
    if (!item->session_id || !item->approval_id) return std::unexpected(std::string(kMissing));
    // `agents` is used without a null check because `list` yields agent items only when it is set.
    // The session may have gone since the list was built, in which case its lookup error is the
    // answer.
    auto session = app.agents->get(*item->session_id);
    if (!session) return std::unexpected(std::move(session.error()));
    return (*session)->approve(*item->approval_id, allow);
  }
  if (!item->run_id || !item->node_id) return std::unexpected(std::string(kMissing));
  if (!app.decisions)
    return std::unexpected(
        std::string("Nothing is waiting on that node (it may already be resolved)."));
  return app.decisions->resolve(*item->run_id, *item->node_id, allow);
}

} // namespace approvals
