/*
 * Turns flows and run records into JSON and back, answers which ports a node offers, and checks a
 * flow before it is run. The field tables at the top drive both the `to_json` writers and the
 * `types::read` specialisations at the end, while `write_compact` spells the flow's keys again by
 * hand. Wires name their nodes by id text, so pruning and validation each build a map from id to
 * node first and then ask `has_out_port`. Port questions about routers go through one splitter,
 * `any_route`, which keeps the listed ports and the port test in agreement.
 */
#include "flows/model.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "text/text.h"
#include "types/record.h"

namespace flows::model {
namespace {

// Indexed by the value of `NodeKind`, so the order must match the enumeration and `kKindNames`. A
// missing entry would still compile and leave an empty title at the end.
constexpr std::array<std::string_view, 10> kDefaultTitles{
    "START",        "PROMPT", "AGENT",      "ROUTER", "SKILL",
    "IDEA VESSRIC", "MERGE",  "HUMAN GATE", "SHELL",  "OUTPUT"};

namespace record = types::record;

// `write_compact` writes the same keys in the same order by hand: a field added to this table, or
// to the edge and flow tables, has to be added there too, or the two texts differ.
constexpr auto kNodeFields =
    std::tuple{record::required("id", &FlowNode::id), record::required("kind", &FlowNode::kind),
               record::required("x", &FlowNode::x), record::required("y", &FlowNode::y),
               record::with_default("config", &FlowNode::config)};
constexpr auto kEdgeFields = std::tuple{
    record::required("id", &FlowEdge::id), record::required("from", &FlowEdge::from),
    record::required("from_port", &FlowEdge::from_port), record::required("to", &FlowEdge::to)};
constexpr auto kFlowFields = std::tuple{record::with_default("name", &Flow::name),
                                        record::with_default("nodes", &Flow::nodes),
                                        record::with_default("edges", &Flow::edges)};
constexpr auto kNodeRecordFields = std::tuple{
    record::required("id", &NodeRecord::id),         record::required("title", &NodeRecord::title),
    record::required("kind", &NodeRecord::kind),     record::required("state", &NodeRecord::state),
    record::required("output", &NodeRecord::output), record::nullable("error", &NodeRecord::error)};
constexpr auto kRunRecordFields =
    std::tuple{record::required("id", &RunRecord::id),
               record::required("flow_name", &RunRecord::flow_name),
               record::required("started_at", &RunRecord::started_at),
               record::required("finished_at", &RunRecord::finished_at),
               record::required("status", &RunRecord::status),
               record::required("result", &RunRecord::result),
               record::required("nodes", &RunRecord::nodes),
               record::required("log", &RunRecord::log)};

// `cfg` returns a reference, so an absent setting needs a string that outlives the call.
const std::string kEmpty;

} // namespace

// The index is not checked; `kind` must be one of the enumerators.
std::string_view kind_name(NodeKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view default_title(NodeKind kind) {
  return kDefaultTitles[static_cast<std::size_t>(kind)];
}

// The position of the name is the enumerator's value: "merge" stands at index 6, which is
// `NodeKind::Merge`.
std::optional<NodeKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<NodeKind>(i);
  return std::nullopt;
}

std::string_view state_name(NodeState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

namespace {

// Calls `visit` with each route of a `routes` setting (pieces between commas,
// trimmed, empty ones left out) until it returns true.
template <class Visit> bool any_route(std::string_view routes, Visit visit) {
  // For "a, ,b" the passes see "a", an empty piece that is skipped, and "b". Without a comma
  // `substr` takes all that is left, so the last piece is visited before the loop ends.
  while (true) {
    const auto comma = routes.find(',');
    const std::string_view piece = text::trim(routes.substr(0, comma));
    if (!piece.empty() && visit(piece)) return true;
    if (comma == std::string_view::npos) return false;
    // Reached only when a comma was found; with `npos` the sum would wrap to 0, nothing would be
    // removed and the loop would not end.
    routes.remove_prefix(comma + 1);
  }
}

} // namespace

std::vector<std::string> FlowNode::routes() const {
  std::vector<std::string> routes;
  any_route(cfg("routes"), [&](std::string_view route) {
    routes.emplace_back(route);
    // Returning false keeps the walk going to the last route. Repeated routes are kept, in their
    // written order.
    return false;
  });
  return routes;
}

std::vector<std::string> FlowNode::out_ports() const {
  if (kind == NodeKind::Router) return routes();
  if (kind == NodeKind::Output) return {};
  return {"out"};
}

// A title of blanks alone counts as absent. Both choices are views, copied here into a string the
// caller owns.
std::string FlowNode::title() const {
  const std::string_view title = text::trim(cfg("title"));
  return std::string(title.empty() ? default_title(kind) : title);
}

// The reference points into `config` when the key exists, so it holds only while that entry does.
const std::string& FlowNode::cfg(const std::string& key) const {
  auto it = config.find(key);
  return it == config.end() ? kEmpty : it->second;
}

Json to_json(NodeKind kind) {
  return Json(kind_name(kind));
}
Json to_json(NodeState state) {
  return Json(state_name(state));
}
Json to_json(const FlowNode& node) {
  return record::write(node, kNodeFields);
}
Json to_json(const FlowEdge& edge) {
  return record::write(edge, kEdgeFields);
}
Json to_json(const Flow& flow) {
  return record::write(flow, kFlowFields);
}
Json to_json(const NodeRecord& node) {
  return record::write(node, kNodeRecordFields);
}
Json to_json(const RunRecord& run) {
  return record::write(run, kRunRecordFields);
}

// Streams the same text as `types::dump(to_json(flow))` without building
// the value first: the autosave writes large flows often.
std::string write_compact(const Flow& flow) {
  std::string out;
  // A size estimate to save regrowth, not a limit: 10 nodes and 12 wires reserve 256 + 1600 + 960
  // = 2816 bytes.
  out.reserve(256 + 160 * flow.nodes.size() + 80 * flow.edges.size());
  // `"name":` after a comma unless it opens its object.
  auto key = [&](std::string_view name) {
    // The last character written tells whether a field is the first of its object. A brace inside
    // a value cannot mislead it, because a written string ends in its quote. `out` must not be
    // empty here, which is why the opening brace goes in before the first key.
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    types::append_string(out, value);
  };
  out += '{';
  text("name", flow.name);
  key("nodes");
  out += '[';
  for (const FlowNode& node : flow.nodes) {
    // Comparing addresses finds the first element without a counter; every later one gets a comma
    // before it.
    if (&node != flow.nodes.data()) out += ',';
    out += '{';
    text("id", node.id);
    text("kind", kind_name(node.kind));
    key("x");
    types::append_number(out, node.x);
    key("y");
    types::append_number(out, node.y);
    key("config");
    out += '{';
    for (const auto& [name, value] : node.config) {
      if (out.back() != '{') out += ',';
      types::append_string(out, name);
      out += ':';
      types::append_string(out, value);
    }
    // Closes the settings object, then the node.
    out += "}}";
  }
  out += ']';
  key("edges");
  out += '[';
  for (const FlowEdge& edge : flow.edges) {
    if (&edge != flow.edges.data()) out += ',';
    out += '{';
    text("id", edge.id);
    text("from", edge.from);
    text("from_port", edge.from_port);
    text("to", edge.to);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string write_indented(const Flow& flow) {
  return types::dump_indented(to_json(flow));
}

std::expected<Flow, std::string> read_text(std::string_view text) {
  return types::read_text<Flow>(text);
}

// Must give the same answer as `out_ports`. With routes "yes, no" the port "no" matches, while
// "No" and " no" do not. A router has no "out" port unless a route is called that, and an empty
// port name never matches a route.
bool FlowNode::has_out_port(std::string_view port) const {
  if (kind == NodeKind::Output) return false;
  if (kind != NodeKind::Router) return port == "out";
  return any_route(cfg("routes"), [&](std::string_view route) { return route == port; });
}

void prune_edges(Flow& flow) {
  // The keys are views of the nodes' own ids, so the node list must stay untouched while the map
  // is in use; only the wires are erased below.
  std::unordered_map<std::string_view, const FlowNode*> nodes;
  nodes.reserve(flow.nodes.size());
  for (const FlowNode& node : flow.nodes)
    nodes.insert_or_assign(node.id, &node);
  // The source is tested for existence before its ports are asked for. Wires into a START node and
  // wires that form a loop stay; `validate` is what rejects those.
  std::erase_if(flow.edges, [&](const FlowEdge& edge) {
    auto from = nodes.find(edge.from);
    return from == nodes.end() || !nodes.contains(edge.to) ||
           !from->second->has_out_port(edge.from_port);
  });
}

std::expected<std::vector<std::size_t>, std::string> validate(const Flow& flow) {
  const auto& nodes = flow.nodes;
  if (nodes.empty()) return std::unexpected(std::string("The flow has no nodes."));
  // One START node is enough, and several are accepted.
  if (std::ranges::none_of(nodes, [](const FlowNode& n) { return n.kind == NodeKind::Start; }))
    return std::unexpected(
        std::string("Add a START node: it holds the text that kicks the flow off."));

  // `emplace` leaves an existing entry alone and reports it, so a repeated id ends validation
  // here, whereas `prune_edges` lets the later node win.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!index.emplace(nodes[i].id, i).second)
      return std::unexpected(fmt::format("Two nodes share the id {}.", nodes[i].id));

  // Per node: how many wires still wait for an unplaced source, and the
  // targets of the wires that leave it (one entry per wire).
  std::vector<std::size_t> waiting(nodes.size(), 0);
  std::vector<std::vector<std::size_t>> targets(nodes.size());
  for (const FlowEdge& edge : flow.edges) {
    auto from = index.find(edge.from);
    auto to = index.find(edge.to);
    if (from == index.end() || to == index.end())
      return std::unexpected(std::string("A wire points at a node that does not exist."));
    const FlowNode& source = nodes[from->second];
    const FlowNode& target = nodes[to->second];
    if (target.kind == NodeKind::Start)
      return std::unexpected(fmt::format("{} has no input port, so {} cannot be wired into it.",
                                         target.title(), source.title()));
    if (!source.has_out_port(edge.from_port))
      return std::unexpected(
          fmt::format("{} has no output port \"{}\".", source.title(), edge.from_port));
    // Two wires between the same pair count twice here and appear twice in `targets`, so the count
    // still comes down to exactly zero.
    ++waiting[to->second];
    targets[from->second].push_back(to->second);
  }

  // Taking the lowest-listed ready node each time gives the order of
  // repeated front-to-back passes that place the first ready node they meet.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  // START nodes take no wires and so begin here, as does any node without incoming wires.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (waiting[i] == 0) ready.push(i);
  std::vector<std::size_t> order;
  order.reserve(nodes.size());
  // Example: nodes 0 START, 1 OUTPUT, 2 PROMPT with wires 0 to 2 and 2 to 1. Only 0 is ready at
  // first; placing it frees 2, and placing 2 frees 1, so the order is 0, 2, 1.
  while (!ready.empty()) {
    const std::size_t next = ready.top();
    ready.pop();
    order.push_back(next);
    for (std::size_t target : targets[next])
      if (--waiting[target] == 0) ready.push(target);
  }
  if (order.size() == nodes.size()) return order;

  // What was not placed is every node on a loop and every node downstream of one, since their
  // counts never reach zero. With A and B wired in a circle and B wired to C, all three titles are
  // listed.
  std::vector<bool> placed(nodes.size(), false);
  for (std::size_t i : order)
    placed[i] = true;
  std::string titles;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (placed[i]) continue;
    if (!titles.empty()) titles += ", ";
    titles += nodes[i].title();
  }
  return std::unexpected(
      fmt::format("The flow has a loop ({}). Flows must run one way, start to finish.", titles));
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(time.time_since_epoch());
  // `floor` rounds towards the past, so the remainder stays between 0 and 999,999,999 even before
  // 1970: a quarter second before the epoch becomes second -1 plus 750,000,000 ns. A plain cast
  // would leave a negative remainder.
  auto seconds = floor<std::chrono::seconds>(since);
  const auto nanos = (since - seconds).count();
  const std::time_t whole = seconds.count();
  std::tm utc{};
  // Fills the caller's own struct, so concurrent calls share no buffer.
  gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Tried from the shortest form up: 120,000,000 ns gives ".120", 120,500,000 gives ".120500" and
  // 7 gives ".000000007". The zero padding keeps each digit in its place.
  if (nanos % 1'000'000 == 0 && nanos != 0)
    text += fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0)
    text += fmt::format(".{:06}", nanos / 1'000);
  else if (nanos != 0)
    text += fmt::format(".{:09}", nanos);
  return text + "+00:00";
}

} // namespace flows::model

namespace types {

using namespace flows::model;

// The header declares these specialisations because C++ requires that before a first use that
// would instantiate the general template.
template <> std::expected<NodeKind, std::string> read(const Json& value) {
  return record::read_enum<NodeKind>(value, kKindNames, "NodeKind");
}

template <> std::expected<NodeState, std::string> read(const Json& value) {
  return record::read_enum<NodeState>(value, kStateNames, "NodeState");
}

// `positional_min` equals the number of required fields in the table, here and in the readers
// below; `Flow` has none and leaves it out. Changing a table's required fields means revisiting
// that number.
template <> std::expected<FlowNode, std::string> read(const Json& value) {
  return record::read<FlowNode>(value, {.name = "FlowNode", .positional_min = 4},
                                flows::model::kNodeFields);
}

template <> std::expected<FlowEdge, std::string> read(const Json& value) {
  return record::read<FlowEdge>(value, {.name = "FlowEdge", .positional_min = 4},
                                flows::model::kEdgeFields);
}

template <> std::expected<Flow, std::string> read(const Json& value) {
  return record::read<Flow>(value, {.name = "Flow"}, flows::model::kFlowFields);
}

template <> std::expected<NodeRecord, std::string> read(const Json& value) {
  return record::read<NodeRecord>(value, {.name = "NodeRecord", .positional_min = 5},
                                  flows::model::kNodeRecordFields);
}

template <> std::expected<RunRecord, std::string> read(const Json& value) {
  return record::read<RunRecord>(value, {.name = "RunRecord", .positional_min = 8},
                                 flows::model::kRunRecordFields);
}

} // namespace types
