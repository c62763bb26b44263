/*
 * Turns a language model's free-form reply into a flow that has passed validation and has
 * positions on the canvas. `process` is the whole path: cut out the first JSON object, parse it,
 * have `repair` rebuild it, validate, and lay it out in the run order validation returned.
 * `repair` drives a `Repairer` through fixed steps, each building on what the earlier ones left in
 * `out`. Repairs usually leave a note for the user; errors are kept for a reply without an object,
 * a draft without usable nodes, or a flow that fails validation.
 */
#include "flows/describe.h"

#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "text/text.h"

namespace flows::describe {
namespace {

using model::Flow;
using model::FlowEdge;
using model::FlowNode;
using model::NodeKind;

// The settings a drafted node keeps besides `title` (`model` is listed but
// always cleared).
std::span<const std::string_view> kept_keys(NodeKind kind) {
  // Static, because the returned span points into these arrays after the function has returned.
  static constexpr std::string_view kStart[] = {"text"};
  static constexpr std::string_view kPrompt[] = {"template", "model"};
  static constexpr std::string_view kAgent[] = {"project", "access", "template", "model"};
  static constexpr std::string_view kRouter[] = {"routes", "model"};
  static constexpr std::string_view kSkill[] = {"skill"};
  static constexpr std::string_view kIdea[] = {"seed", "model"};
  static constexpr std::string_view kGate[] = {"note"};
  static constexpr std::string_view kShell[] = {"command", "cwd"};
  switch (kind) {
  case NodeKind::Start:
    return kStart;
  case NodeKind::Prompt:
    return kPrompt;
  case NodeKind::Agent:
    return kAgent;
  case NodeKind::Router:
    return kRouter;
  case NodeKind::Skill:
    return kSkill;
  case NodeKind::Idea:
    return kIdea;
  case NodeKind::Gate:
    return kGate;
  case NodeKind::Shell:
    return kShell;
  // These kinds keep no setting of their own, so the empty span leaves them with `title` alone.
  case NodeKind::Merge:
  case NodeKind::Output:
    break;
  }
  return {};
}

// A member's value as trimmed text, or nothing when missing or not text.
std::optional<std::string> member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto text = text_of(*it);
  if (!text) return std::nullopt;
  return std::string(text::trim(*text));
}

// A setting's value as text, or nothing when it must be dropped.
std::optional<std::string> setting_text(const Json& value) {
  // A single value is kept as it is, spaces included; only array items are trimmed. `["a", " b ",
  // ""]` becomes `a, b`.
  if (!value.is_array()) return text_of(value);
  std::string joined;
  for (const Json& item : value) {
    auto text = text_of(item);
    // One null, object or nested array among the items drops the whole setting, not just that
    // item.
    if (!text) return std::nullopt;
    const std::string_view piece = text::trim(*text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += piece;
  }
  return joined;
}

// The state of one repair. Call `node` for every draft node, then `wires`, `add_start`,
// `unreached` and `agents_and_shells`. `index` holds positions in `out.flow.nodes` and is right
// only until `add_start` inserts at the front, so `wires` cannot run later.
struct Repairer {
  // Empty when no home folder is known; paths starting with `~` then stay as written.
  std::optional<std::string_view> home;
  Repaired out;
  std::unordered_set<std::string> used;                 // final ids of accepted nodes
  std::unordered_map<std::string, std::string> renamed; // draft id -> final id
  std::unordered_map<std::string, std::size_t> index;   // final id -> position

  void note(std::string text, bool problem = false) {
    // A problem goes into both lists, so it is copied here before the text is moved into the
    // notes.
    if (problem) out.problems.push_back(text);
    out.notes.push_back(std::move(text));
  }

  std::string new_id(NodeKind kind) const {
    // Counting starts one past the nodes accepted so far: with two nodes in place the first try is
    // 3, then 4 and so on until an id is free.
    for (std::size_t n = out.flow.nodes.size() + 1;; ++n) {
      std::string id = fmt::format("{}{}", model::kind_name(kind), n);
      if (!used.contains(id)) return id;
    }
  }

  // Returns whether a model choice was cleared.
  bool node(const Json& element) {
    if (!element.is_object()) {
      note("Ignored a node that was not an object.");
      return false;
    }
    // A missing kind becomes empty text and is reported as unknown like any other bad name.
    const std::string kind_text = text::ascii_lower(member_text(element, "kind").value_or(""));
    const auto kind = model::kind_from_name(kind_text);
    if (!kind) {
      note(fmt::format("Dropped a node of unknown kind \"{}\".", kind_text));
      return false;
    }
    FlowNode node{.kind = *kind};
    const std::string draft_id = member_text(element, "id").value_or("");
    if (draft_id.empty()) {
      node.id = new_id(*kind);
    } else if (used.contains(draft_id)) {
      note(fmt::format("Two nodes were both called \"{}\"; renamed the second.", draft_id));
      node.id = new_id(*kind);
    } else {
      node.id = draft_id;
    }
    // The first node with a draft id keeps it in the map, so when two nodes are both `a`, wires
    // naming `a` go to the first. A draft id that clashes only with a generated one still gets its
    // own entry, leading to its new id.
    if (!draft_id.empty()) renamed.try_emplace(draft_id, node.id);

    bool cleared = false;
    if (auto config = element.find("config"); config != element.end() && config->is_object()) {
      std::vector<std::pair<std::string_view, const Json*>> members;
      for (const auto& [key, value] : config->get_ref<const Json::object_t&>())
        members.emplace_back(key, &value);
      // Sorted by key so that the notes come out in a fixed order, whatever order the object holds
      // its members in.
      std::ranges::sort(members, {}, &decltype(members)::value_type::first);
      const auto kept = kept_keys(*kind);
      const std::string_view kind_title = model::default_title(*kind);
      for (const auto& [key, value] : members) {
        if (key != "title" && std::ranges::find(kept, key) == kept.end()) {
          note(fmt::format("Dropped the unknown setting \"{}\" on a {} node.", key, kind_title));
          continue;
        }
        // The model setting is never copied. Only non-blank text counts as a cleared choice, which
        // `repair` reports once for the whole draft.
        if (key == "model") {
          if (value->is_string() && !text::trim(value->get_ref<const std::string&>()).empty())
            cleared = true;
          continue;
        }
        auto text = setting_text(*value);
        if (!text) {
          note(fmt::format("Dropped the setting \"{}\" on a {} node: it must be text.", key,
                           kind_title));
          continue;
        }
        // Settings that end up empty are left out without a note.
        if (!text->empty()) node.config.emplace(key, std::move(*text));
      }
    }
    // `used`, `index` and the node list change together; the position is taken before the push, so
    // it is the new node's own.
    used.insert(node.id);
    index.emplace(node.id, out.flow.nodes.size());
    out.flow.nodes.push_back(std::move(node));
    return cleared;
  }

  // Turns draft edges into wires between accepted nodes. Ends are looked up through `renamed`, so
  // a wire follows a node whose id was changed, and a wire to a dropped node is reported as a
  // problem.
  void wires(const Json& edges) {
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const Json& element : edges) {
      const auto from_id = member_text(element, "from");
      const auto to_id = member_text(element, "to");
      auto from = from_id ? renamed.find(*from_id) : renamed.end();
      auto to = to_id ? renamed.find(*to_id) : renamed.end();
      if (from == renamed.end() || to == renamed.end()) {
        note("Dropped a wire that points at a node that does not exist.", true);
        continue;
      }
      std::string port = member_text(element, "from_port").value_or("");
      if (port.empty()) port = "out";
      // The `at` lookups hold because every value in `renamed` is the id of a node that `node`
      // accepted and indexed.
      const FlowNode& source = out.flow.nodes[index.at(from->second)];
      const FlowNode& target = out.flow.nodes[index.at(to->second)];
      if (target.kind == NodeKind::Start) {
        note(fmt::format("Dropped a wire into {}: it has no input.", target.title()), true);
        continue;
      }
      const auto ports = source.out_ports();
      // Case is ignored in the match, but the wire stores the spelling of the node's own port.
      auto match = std::ranges::find_if(
          ports, [&](const std::string& p) { return text::ascii_equal_ignoring_case(p, port); });
      std::string chosen;
      // A router with a single port also accepts `out`, which is what a missing `from_port`
      // becomes above. With two or more ports the choice would be a guess, so the wire is dropped.
      if (match != ports.end())
        chosen = *match;
      else if (source.kind == NodeKind::Router && ports.size() == 1 && port == "out")
        chosen = ports.front();
      else {
        note(fmt::format("Dropped a wire from {}: it has no output \"{}\".", source.title(), port),
             true);
        continue;
      }
      // Compared after the port is resolved, so `Out` and `out` between the same nodes count as
      // one wire. Repeats go without a note.
      if (!seen.emplace(source.id, chosen, target.id).second) continue;
      // Numbered by accepted wires, so dropped ones leave no gaps: the first kept wire is `e1`.
      out.flow.edges.push_back({.id = fmt::format("e{}", out.flow.edges.size() + 1),
                                .from = source.id,
                                .from_port = std::move(chosen),
                                .to = target.id});
    }
  }

  // Gives a draft without a START node one at the front, wired to the first node that nothing
  // leads into. If every node has an incoming wire, as in a closed loop, START is added without a
  // wire.
  void add_start() {
    auto& nodes = out.flow.nodes;
    if (std::ranges::any_of(nodes, [](const FlowNode& n) { return n.kind == NodeKind::Start; }))
      return;
    std::string id = "start";
    // Tries `start`, then `start2`, `start3` and so on.
    for (int n = 2; used.contains(id); ++n)
      id = fmt::format("start{}", n);
    used.insert(id);
    std::unordered_set<std::string_view> entered;
    for (const FlowEdge& edge : out.flow.edges)
      entered.insert(edge.to);
    auto first = std::ranges::find_if(nodes, [&](const FlowNode& n) {
      return n.kind != NodeKind::Start && !entered.contains(n.id);
    });
    // Has to come before the insert below, which invalidates `first`.
    if (first != nodes.end())
      out.flow.edges.push_back({.id = fmt::format("e{}", out.flow.edges.size() + 1),
                                .from = id,
                                .from_port = "out",
                                .to = first->id});
    nodes.insert(nodes.begin(), FlowNode{.id = id, .kind = NodeKind::Start});
    note("Added a START node: the draft had none.");
  }

  // Runs after `add_start`, so the node that START was just wired to is not reported.
  void unreached() {
    std::unordered_set<std::string_view> entered;
    for (const FlowEdge& edge : out.flow.edges)
      entered.insert(edge.to);
    for (const FlowNode& node : out.flow.nodes)
      if (node.kind != NodeKind::Start && !entered.contains(node.id))
        note(fmt::format("{} has no wire coming in, so it will never get any text. Connect it or "
                         "delete it.",
                         node.title()),
             true);
  }

  // Settles the settings that decide what a run may touch. Agents end up with access `ask`
  // whatever the draft said, and the user is told which project or folder each agent or shell will
  // use.
  void agents_and_shells() {
    for (FlowNode& node : out.flow.nodes) {
      if (node.kind == NodeKind::Agent) {
        const std::string access(text::trim(node.cfg("access")));
        // A note appears only when the draft named something other than `ask`; a missing value is
        // filled in silently.
        if (!access.empty() && !text::ascii_equal_ignoring_case(access, "ask"))
          note(fmt::format("{} asked for access \"{}\"; set to \"ask\". Change it in the "
                           "Inspector if you want.",
                           node.title(), access));
        node.config["access"] = "ask";
        std::string project = expand_tilde(node.cfg("project"), home);
        if (!project.empty()) {
          // The note is built before `project` is moved into the config, which would leave it
          // empty.
          note(fmt::format("Agent {} uses project {} — check it. It will ask before each change.",
                           node.title(), project));
          node.config["project"] = std::move(project);
        } else {
          node.config.erase("project");
          note(fmt::format("Agent {} has no project yet — pick one before running. It will ask "
                           "before each change.",
                           node.title()));
        }
      } else if (node.kind == NodeKind::Shell) {
        std::string cwd = expand_tilde(node.cfg("cwd"), home);
        const std::string_view command = text::trim(node.cfg("command"));
        if (!cwd.empty()) {
          note(fmt::format("Shell {} runs in {}: {}", node.title(), cwd, command));
          node.config["cwd"] = std::move(cwd);
        } else {
          node.config.erase("cwd");
          note(fmt::format("Shell {} runs in your home folder: {}", node.title(), command));
        }
      }
    }
  }
};

// The end (one past) of the object that opens at `start`, or npos when the
// text ends first.
std::size_t object_end(std::string_view text, std::size_t start) {
  // Expects `{` at `start`, which brings the depth to 1; the brace that returns it to 0 ends the
  // object. For `{"a":"}"}` the brace inside the string is skipped and the result is 9.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

} // namespace

std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return types::dump(value);
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  return std::nullopt;
}

std::string expand_tilde(std::string_view path, std::optional<std::string_view> home) {
  const std::string_view trimmed = text::trim(path);
  // Only `~` itself or `~/` counts: with home `/home/a/`, `~/x` becomes `/home/a/x`, while
  // `~bob/x` is returned unchanged.
  if (!home || !(trimmed == "~" || trimmed.starts_with("~/"))) return std::string(trimmed);
  std::string_view base = *home;
  base = text::ascii_trim_end(base, "/");
  return std::string(base) + std::string(trimmed.substr(1));
}

std::expected<Repaired, std::string> repair(const Json& draft,
                                            std::optional<std::string_view> home) {
  const Json* nodes = nullptr;
  if (draft.is_object())
    if (auto it = draft.find("nodes"); it != draft.end() && it->is_array()) nodes = &*it;
  if (nodes == nullptr) return std::unexpected(std::string("The JSON has no \"nodes\" list."));

  Repairer r{.home = home};
  bool cleared = false;
  for (const Json& element : *nodes)
    cleared = r.node(element) || cleared;
  if (cleared)
    r.note("Cleared the model choices the drafter made: pick one on a node, or let Ziruvevir "
           "choose.");
  // Checked before `add_start`, which would otherwise turn a draft with no usable node into a flow
  // holding only START.
  if (r.out.flow.nodes.empty())
    return std::unexpected(std::string("The draft has no usable nodes."));
  // A missing `edges` list is no error; the nodes left without a wire are then reported by
  // `unreached`.
  if (auto edges = draft.find("edges"); edges != draft.end() && edges->is_array()) r.wires(*edges);
  r.add_start();
  r.unreached();
  r.agents_and_shells();

  const std::string name = member_text(draft, "name").value_or("");
  if (name.empty())
    r.out.flow.name = "Drafted flow";
  else if (name.size() > 60)
    r.out.flow.name = std::string(text::prefix_bytes(name, 60)) + "…";
  else
    r.out.flow.name = name;
  // The explicit move is needed because `out` is a member of a local and would otherwise be
  // copied.
  return std::move(r.out);
}

void layout(model::Flow& flow, const std::vector<std::size_t>& order) {
  auto& nodes = flow.nodes;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    index.emplace(nodes[i].id, i);
  std::vector<std::vector<std::size_t>> sources(nodes.size());
  for (const FlowEdge& edge : flow.edges) {
    auto from = index.find(edge.from);
    auto to = index.find(edge.to);
    if (from != index.end() && to != index.end()) sources[to->second].push_back(from->second);
  }
  std::vector<std::size_t> column(nodes.size(), 0);
  // Each node lands one column past its furthest source, which needs `order` to list sources
  // before their targets. With wires start to a, a to b and start to b, the columns are 0, 1 and
  // 2.
  for (std::size_t i : order)
    for (std::size_t source : sources[i])
      column[i] = std::max(column[i], column[source] + 1);

  constexpr std::size_t kBandWidth = 5;
  const std::size_t last_column = nodes.empty() ? 0 : *std::ranges::max_element(column);
  const std::size_t bands = last_column / kBandWidth + 1;
  std::vector<std::size_t> row(nodes.size(), 0);
  std::vector<std::size_t> per_column(last_column + 1, 0);
  // Nodes that share a column are stacked in list order.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    row[i] = per_column[column[i]]++;
  // Each band starts below the tallest column of the band before it. The first is at 160; if its
  // tallest column holds two nodes, the second starts at 160 + 340 + 60 = 560.
  std::vector<double> top(bands, 160);
  for (std::size_t b = 1; b < bands; ++b) {
    std::size_t height = 1;
    for (std::size_t c = (b - 1) * kBandWidth; c < b * kBandWidth && c <= last_column; ++c)
      height = std::max(height, per_column[c]);
    top[b] = top[b - 1] + 170.0 * static_cast<double>(height) + 60;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Column 7 falls in the second band at position 2, so x is 40 + 580 = 620.
    nodes[i].x = 40 + 290.0 * static_cast<double>(column[i] % kBandWidth);
    nodes[i].y = top[column[i] / kBandWidth] + 170.0 * static_cast<double>(row[i]);
  }
}

std::expected<Repaired, std::string> process(std::string_view reply,
                                             std::optional<std::string_view> home) {
  // Text before the first brace and after the matching one is ignored, so a reply may wrap its
  // JSON in prose.
  const std::size_t start = reply.find('{');
  if (start == std::string_view::npos)
    return std::unexpected(std::string("The reply has no JSON object."));
  const std::size_t end = object_end(reply, start);
  if (end == std::string_view::npos)
    return std::unexpected(
        std::string("The JSON object in the reply is cut off (unbalanced braces)."));
  auto value = types::parse_strict(reply.substr(start, end - start));
  if (!value)
    return std::unexpected(fmt::format("The reply is not valid JSON ({}).", value.error()));
  auto repaired = repair(*value, home);
  if (!repaired) return repaired;
  // Wiring problems do not fail the call by themselves; they stay in `problems` for the caller,
  // and only validation decides here.
  auto order = model::validate(repaired->flow);
  if (!order) return std::unexpected(std::move(order.error()));
  layout(repaired->flow, *order);
  return repaired;
}

} // namespace flows::describe
