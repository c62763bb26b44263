// The flow record: nodes wired from output ports to single inputs, its JSON
// form in an indented and a compact writing, the node operations every part
// of flows uses, wire pruning, validation with the run order, and the record
// of a finished run.
//
// Records hold plain values: nodes and wires refer to each other by id text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace flows::model {

using Json = types::Json;

enum class NodeKind : std::uint8_t {
  Start,
  Prompt,
  Agent,
  Router,
  Skill,
  Idea,
  Merge,
  Gate,
  Shell,
  Output
};

// The written names, in the enumeration's order.
inline constexpr std::array<std::string_view, 10> kKindNames{
    "start", "prompt", "agent", "router", "skill", "idea", "merge", "gate", "shell", "output"};

std::string_view kind_name(NodeKind kind);
// "START", "PROMPT", ..., "IDEA VESSRIC", "HUMAN GATE", ..., "OUTPUT".
std::string_view default_title(NodeKind kind);
// The kind written exactly so (lower case, no blanks), else nothing.
std::optional<NodeKind> kind_from_name(std::string_view name);

enum class NodeState : std::uint8_t { Waiting, Running, Done, Skipped, Failed, Gate };

inline constexpr std::array<std::string_view, 6> kStateNames{"waiting", "running", "done",
                                                             "skipped", "failed",  "gate"};

std::string_view state_name(NodeState state);

struct FlowNode {
  std::string id;
  NodeKind kind = NodeKind::Start;
  double x = 0;
  double y = 0;
  // Settings; every value is text. Ordered by key in byte order.
  std::map<std::string, std::string> config;

  // A router's routes, nothing for an output node, "out" for every other kind.
  std::vector<std::string> out_ports() const;
  // Whether `port` is one of `out_ports()` (exactly), without building them.
  bool has_out_port(std::string_view port) const;
  // The `routes` setting split at commas, pieces trimmed, empty ones dropped.
  std::vector<std::string> routes() const;
  // The `title` setting trimmed, else the kind's default title.
  std::string title() const;
  // The setting as stored (untrimmed); empty when absent.
  const std::string& cfg(const std::string& key) const;
};

struct FlowEdge {
  std::string id;
  std::string from;
  std::string from_port;
  std::string to;
};

struct Flow {
  std::string name = "Untitled flow";
  std::vector<FlowNode> nodes;
  std::vector<FlowEdge> edges;
};

Json to_json(NodeKind kind);
Json to_json(NodeState state);
Json to_json(const FlowNode& node);
Json to_json(const FlowEdge& edge);
Json to_json(const Flow& flow);

// No white space between tokens: the autosave and every flow in a command's answer.
std::string write_compact(const Flow& flow);
// Two spaces per level: saved flows and user templates.
std::string write_indented(const Flow& flow);
// One flow from text, with only white space after it.
std::expected<Flow, std::string> read_text(std::string_view text);

// Drops, silently and in place, every wire whose source or target is not a
// node or whose port is not an output port of its source (where ids repeat,
// the later node's ports count).
void prune_edges(Flow& flow);

// The run order (positions in the node list, each node once; among ready
// nodes the lowest-listed first), or the sentence that says why the flow
// cannot run.
std::expected<std::vector<std::size_t>, std::string> validate(const Flow& flow);

// What one node did in a finished run.
struct NodeRecord {
  std::string id;
  std::string title;
  NodeKind kind = NodeKind::Start;
  NodeState state = NodeState::Skipped;
  std::string output;
  std::optional<std::string> error;
};

// One finished run, as the run history keeps it.
struct RunRecord {
  std::string id;
  std::string flow_name;
  std::string started_at;
  std::string finished_at;
  std::string status; // "done", "failed" or "stopped"
  std::string result;
  std::vector<NodeRecord> nodes;
  std::vector<std::string> log;
};

Json to_json(const NodeRecord& record);
Json to_json(const RunRecord& record);

// RFC 3339 in UTC to the second, then a dot and 3, 6 or 9 digits only when
// the sub-second part is not zero (the fewest that show it), then "+00:00".
std::string timestamp(std::chrono::system_clock::time_point time);

} // namespace flows::model

namespace types {
template <> std::expected<flows::model::NodeKind, std::string> read(const Json& value);
template <> std::expected<flows::model::NodeState, std::string> read(const Json& value);
template <> std::expected<flows::model::FlowNode, std::string> read(const Json& value);
template <> std::expected<flows::model::FlowEdge, std::string> read(const Json& value);
template <> std::expected<flows::model::Flow, std::string> read(const Json& value);
template <> std::expected<flows::model::NodeRecord, std::string> read(const Json& value);
template <> std::expected<flows::model::RunRecord, std::string> read(const Json& value);
} // namespace types
