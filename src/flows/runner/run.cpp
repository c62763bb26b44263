/*
 * Runs one flow from start to stored record. run_flow books the nodes as waiting, run_nodes walks
 * them in the order that `validate` gave, and finish frees the active slot, stores the record and
 * sends the last event. A node's input is put together from the booked outputs of its sources, so
 * sources have to come earlier in the order. The Book is what the steps share: states, outputs,
 * errors, chosen ports, the start order and the log. A cancel reaches the running node through a
 * stop token that a second thread trips.
 */
#include "flows/runner/run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "flows/files.h"
#include "flows/runner/decisions.h"
#include "flows/runner/exec.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"

namespace flows::runner {
namespace {

using model::FlowEvent;
using model::FlowNode;
using model::NodeKind;
using model::NodeState;

// The live event carries up to 20000 characters of an output and the history record up to 8000.
// Nodes further down the wires still read the whole text from the book.
constexpr std::size_t kShownChars = 20000;
constexpr std::size_t kKeptChars = 8000;
// run_node compares a gate's error with this exact text to tell a refusal from another failure, so
// the code that reports the refusal must use the same wording.
constexpr std::string_view kGateDenied = "Stopped at the gate.";

// Asks `stop` once the run's cancel flag is set, looking every 50 ms.
class CancelWatch {
public:
  // Both arguments are captured by reference and must outlive the watch.
  CancelWatch(const Cancel& cancel, std::stop_source& stop)
      : thread_([&cancel, &stop](std::stop_token own) {
          // The wait can also end because the watch itself is being destroyed, so the flag is
          // looked at again before the run is asked to stop.
          cancel.wait(own);
          if (cancel.is_set()) stop.request_stop();
        }) {}

private:
  // Its destructor requests a stop and joins, which ends the wait when the nodes are finished.
  std::jthread thread_;
};

// The pointer leads into `flow.nodes` and holds as long as that vector is unchanged; an unknown id
// gives null.
const FlowNode* node_by_id(const model::Flow& flow, std::string_view id) {
  for (const auto& node : flow.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

std::string headed(std::string_view title, std::string_view text) {
  return fmt::format("### {}\n{}", title, text);
}

// A node with no booked output, such as a failed one, reads as empty text.
std::string output_of(const Book& book, const std::string& id) {
  auto it = book.outputs.find(id);
  return it == book.outputs.end() ? std::string() : it->second;
}

// The separator goes in once `out` holds text, so empty leading parts leave none: "", "a", "b"
// with ", " gives "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (const auto& part : parts)
    out += (out.empty() ? "" : std::string(with)) + part;
  return out;
}

// Undoes the agent nodes that delivered into the gate, directly or through
// other nodes, the newest first, so that each finds its files as it left
// them; the sentence that follows the gate's refusal, or none.
std::optional<std::string> undo_upstream_agents(const RunEnv& env, const Book& book,
                                                const model::Flow& flow, const FlowNode& gate) {
  // Walks the delivering wires backwards from the gate. `seen` lets a node into the frontier once,
  // so with wires A to B, B to gate and A to gate, A is visited a single time and the loop ends.
  std::set<std::string> seen{gate.id};
  std::vector<std::string> frontier{gate.id};
  while (!frontier.empty()) {
    const std::string at = frontier.back();
    frontier.pop_back();
    for (const auto& wire : flow.edges)
      if (wire.to == at && book.delivered(wire) && seen.insert(wire.from).second)
        frontier.push_back(wire.from);
  }
  std::vector<std::string> undone, changed;
  for (auto id = book.started.rbegin(); id != book.started.rend(); ++id) {
    const FlowNode* source = node_by_id(flow, *id);
    if (!seen.contains(*id) || *id == gate.id || !source || source->kind != NodeKind::Agent)
      continue;
    auto session = env.agent_sessions->of(source->id);
    if (!session) continue;
    auto result = env.host->undo_agent(*session);
    if (result.undone) undone.push_back(source->title());
    // Two agents may report the same path; it is named once, in the order first met.
    for (auto& path : result.changed)
      if (std::find(changed.begin(), changed.end(), path) == changed.end())
        changed.push_back(std::move(path));
  }
  std::vector<std::string> sentences;
  if (!undone.empty())
    sentences.push_back(fmt::format("The changes of {} were undone.", joined(undone, ", ")));
  if (!changed.empty())
    sentences.push_back(
        fmt::format("Left as they are, since they changed after the agent wrote them: {}.",
                    joined(changed, ", ")));
  if (sentences.empty()) return std::nullopt;
  return joined(sentences, " ");
}

// What reaches `node` over its delivering wires, each piece headed by its
// source's title when several arrive; none when nothing reaches a node other
// than the start.
std::optional<std::string> input_of(const Book& book, const model::Flow& flow,
                                    const FlowNode& node) {
  std::vector<const model::FlowEdge*> delivering;
  for (const auto& wire : flow.edges)
    if (wire.to == node.id && book.delivered(wire)) delivering.push_back(&wire);
  // Empty text and no value differ here: the start node runs on empty text, while no value makes
  // run_nodes mark the node as skipped.
  if (delivering.empty()) {
    if (node.kind != NodeKind::Start) return std::nullopt;
    return std::string();
  }
  // A single source passes its text on without a heading. Two sources titled A and B that sent "x"
  // and "y" give "### A", "x", a blank line, "### B", "y".
  if (delivering.size() == 1) return output_of(book, delivering.front()->from);
  std::vector<std::string> pieces;
  for (const auto* wire : delivering) {
    const FlowNode* source = node_by_id(flow, wire->from);
    pieces.push_back(
        headed(source ? source->title() : std::string("input"), output_of(book, wire->from)));
  }
  return joined(pieces, "\n\n");
}

// Runs one node and books its output or error; whether it failed.
bool run_node(const RunEnv& env, Book& book, const model::Flow& flow, const FlowNode& node,
              const std::string& input, std::stop_source& stop) {
  const std::string title = node.title();
  book.set(node.id, NodeState::Running);
  // undo_upstream_agents reads this list backwards, so it must keep the order in which nodes
  // began.
  book.started.push_back(node.id);
  book.say("-> " + title);
  auto result = exec(env, node, input, stop.get_token());
  // A stop overrides even a success: the output is dropped and the node is booked as failed.
  // Coming before the gate check, it also keeps a cancelled gate from undoing the agents' work.
  if (stop.stop_requested()) result = std::unexpected(std::string("Stopped."));
  if (!result && node.kind == NodeKind::Gate && result.error() == kGateDenied) {
    if (auto undone = undo_upstream_agents(env, book, flow, node))
      result = std::unexpected(fmt::format("{} {}", kGateDenied, *undone));
  }
  if (result) {
    if (result->port) {
      book.chosen[node.id] = *result->port;
      env.send(FlowEvent::chosen(node.id, *result->port));
      book.say(fmt::format("{} chose {}", title, *result->port));
    }
    emit_output(env, node.id, text::first_chars(result->text, kShownChars));
    // The move comes after the event, which still needs the text.
    book.outputs[node.id] = std::move(result->text);
    book.set(node.id, NodeState::Done);
    book.say("ok " + title);
  } else {
    const std::string& error = result.error();
    emit_output(env, node.id, "x " + error);
    book.errors[node.id] = error;
    book.set(node.id, NodeState::Failed);
    book.say(fmt::format("failed {}: {}", title, first_line(error)));
  }
  return !result;
}

// Walks the nodes in order until the end or a cancel; whether it was cancelled.
bool run_nodes(const RunEnv& env, Book& book, const model::Flow& flow,
               const std::vector<std::size_t>& positions) {
  // Declared before the watch, whose thread refers to it: locals are destroyed in reverse, so the
  // thread is joined first.
  std::stop_source stop;
  CancelWatch watch(env.cancel, stop);
  for (std::size_t position : positions) {
    const FlowNode& node = flow.nodes[position];
    // A cancel between two nodes is seen here, even if the watch thread has not woken yet.
    if (env.cancel.is_set()) return true;
    const std::optional<std::string> input = input_of(book, flow, node);
    if (!input) {
      book.set(node.id, NodeState::Skipped);
      continue;
    }
    // A failure alone does not end the walk; later nodes still run when something reaches them.
    if (run_node(env, book, flow, node, *input, stop) && env.cancel.is_set()) return true;
  }
  return false;
}

// The run's result: the one output node's text as it is, or every done
// output headed by its title.
std::string result_of(Book& book, const model::Flow& flow) {
  std::vector<std::string> results;
  for (const auto& node : flow.nodes)
    if (node.kind == NodeKind::Output && book.states[node.id] == NodeState::Done)
      results.push_back(headed(node.title(), output_of(book, node.id)));
  // The gathered pieces already carry headings, so for a single one the bare text is fetched
  // again.
  if (results.size() == 1) {
    for (const auto& node : flow.nodes)
      if (node.kind == NodeKind::Output && book.states[node.id] == NodeState::Done)
        return output_of(book, node.id);
  }
  return joined(results, "\n\n");
}

std::vector<model::NodeRecord> node_records(Book& book, const model::Flow& flow) {
  std::vector<model::NodeRecord> nodes;
  for (const auto& node : flow.nodes) {
    auto error = book.errors.find(node.id);
    nodes.push_back(model::NodeRecord{
        .id = node.id,
        .title = node.title(),
        .kind = node.kind,
        .state = book.states[node.id],
        .output = std::string(text::first_chars(output_of(book, node.id), kKeptChars)),
        .error =
            error == book.errors.end() ? std::nullopt : std::optional<std::string>(error->second)});
  }
  return nodes;
}

// Clears the active run, logs and stores the record, then tells the window.
void finish(state::AppState& app, const RunEnv& env, const model::RunRecord& record) {
  {
    // The slot's lock is released before the database is touched.
    std::lock_guard lock(app.active_flow->mutex);
    app.active_flow->run.reset();
  }
  store::log(*app.db, record.status == "failed" ? "warn" : "info", "flows",
             fmt::format("Flow \"{}\" {}", record.flow_name, record.status));
  std::expected<void, std::string> saved;
  {
    // The database lock ends with this block, so the log call below is not made while holding it.
    auto db = app.db->lock();
    saved = files::history_add(db.conn(), record);
  }
  if (!saved)
    store::log(*app.db, "warn", "flows",
               fmt::format("Could not save the run history: {}", saved.error()));
  // Sent even when saving failed, so the receiver still learns that the run ended.
  env.send(FlowEvent::finished(record));
}

} // namespace

void run_flow(state::StateRegistry& registry, const RunEnv& env, const model::Flow& flow) {
  auto& app = registry.get<state::AppState>();
  auto order = model::validate(flow);
  const std::vector<std::size_t> positions = order ? *order : std::vector<std::size_t>{};
  const std::string started_at = model::timestamp(std::chrono::system_clock::now());
  Book book(env);
  env.send(FlowEvent::run_started(env.run_id, flow.name));
  for (const auto& node : flow.nodes)
    book.set(node.id, NodeState::Waiting);
  book.say(fmt::format("run {}", flow.name));

  // The cancel watch thread is joined before the run is wound up.
  bool stopped = run_nodes(env, book, flow, positions);
  // run_nodes answers false when the cancel arrived just after the last node succeeded; this
  // second look catches that.
  if (env.cancel.is_set()) stopped = true;
  env.decisions->withdraw(env.run_id);
  // A cancelled walk leaves the remaining nodes waiting; they are closed here before the record is
  // built.
  for (const auto& node : flow.nodes)
    if (book.states[node.id] == NodeState::Waiting) book.set(node.id, NodeState::Skipped);

  bool any_failed = false;
  for (const auto& [id, state] : book.states)
    any_failed = any_failed || state == NodeState::Failed;
  // A cancel outranks a failure, since the node it cut off is itself booked as failed. Otherwise
  // one failed node makes the run failed, even if an output node is done.
  const std::string status = stopped ? "stopped" : any_failed ? "failed" : "done";
  // Said before the record is built, because the record takes the log as it stands then.
  book.say(stopped ? "stopped" : "finished");

  model::RunRecord record{.id = env.run_id,
                          .flow_name = flow.name,
                          .started_at = started_at,
                          .finished_at = model::timestamp(std::chrono::system_clock::now()),
                          .status = status,
                          .result = result_of(book, flow),
                          .nodes = node_records(book, flow),
                          .log = book.log};
  finish(app, env, record);
}

} // namespace flows::runner
