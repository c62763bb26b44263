/*
 * Turns what happens in a run into JSON events and hands them to the run's sink, if it has one.
 * `Book` also keeps node states and log lines, and from them decides which wires carry a result.
 * `Throttle` limits how often progress is sent, and `Cancel::wait` blocks until the run is to end.
 */
#include "flows/runner/env.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace flows::model {

Json FlowEvent::run_started(std::string_view run_id, std::string_view flow_name) {
  return {{"type", "run_started"}, {"run_id", run_id}, {"flow_name", flow_name}};
}
Json FlowEvent::node_state(std::string_view node_id, NodeState state) {
  return {{"type", "node_state"}, {"node_id", node_id}, {"state", state_name(state)}};
}
Json FlowEvent::node_output(std::string_view node_id, std::string_view text) {
  return {{"type", "node_output"}, {"node_id", node_id}, {"text", text}};
}
Json FlowEvent::chosen(std::string_view node_id, std::string_view port) {
  return {{"type", "chosen"}, {"node_id", node_id}, {"port", port}};
}
Json FlowEvent::log(std::string_view text) {
  return {{"type", "log"}, {"text", text}};
}
Json FlowEvent::decision(std::string_view node_id, std::string_view kind, std::string_view note,
                         std::string_view text) {
  return {
      {"type", "decision"}, {"node_id", node_id}, {"kind", kind}, {"note", note}, {"text", text}};
}
Json FlowEvent::decision_resolved(std::string_view node_id, bool allowed) {
  return {{"type", "decision_resolved"}, {"node_id", node_id}, {"allowed", allowed}};
}
Json FlowEvent::agent(std::string_view node_id, std::string_view session_id,
                      const types::AgentEvent& event) {
  return {{"type", "agent"},
          {"node_id", node_id},
          {"session_id", session_id},
          {"event", types::to_json(event)}};
}
Json FlowEvent::finished(const RunRecord& record) {
  return {{"type", "finished"}, {"record", to_json(record)}};
}

} // namespace flows::model

namespace flows::runner {

using model::FlowEvent;

void Cancel::wait(std::stop_token stop) const {
  // The sleep between checks ends early when `stop` is asked.
  std::mutex mutex;
  // Nothing notifies this condition, and the predicate stays false, so a sleep ends only after its
  // 50 ms or on a stop request. The local mutex is there just because the wait needs one.
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  while (!is_set() && !stop.stop_requested())
    woken.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
}

void emit_output(const RunEnv& env, std::string_view node_id, std::string_view text) {
  env.send(FlowEvent::node_output(node_id, text));
}

// Starting one second in the past makes the first `ready` call pass.
Throttle::Throttle() : last_(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {}

bool Throttle::ready() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A refused call leaves `last_` alone, so frequent calls cannot hold updates back for good: at
  // 0, 50 and 90 ms the answers are yes, no, yes. Refused updates are not queued.
  if (now - last_ < std::chrono::milliseconds(80)) return false;
  last_ = now;
  return true;
}

std::string log_line(std::string_view text, std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // Fills a buffer of its own, where `localtime` would share one between threads.
  localtime_r(&seconds, &local);
  return fmt::format("{:%H:%M:%S}  {}", local, text);
}

void Book::set(const std::string& node_id, model::NodeState state) {
  states[node_id] = state;
  env_->send(FlowEvent::node_state(node_id, state));
}

void Book::say(std::string_view text) {
  std::string line = log_line(text, std::chrono::system_clock::now());
  env_->send(FlowEvent::log(line));
  // Moved only after the event has been built from it, so the log and the window get the same
  // line.
  log.push_back(std::move(line));
}

// Only a node that is Done delivers. Without an entry in `chosen` it delivers on all its wires;
// with "bug" chosen, only on those whose `from_port` is "bug".
bool Book::delivered(const model::FlowEdge& wire) const {
  auto state = states.find(wire.from);
  if (state == states.end() || state->second != model::NodeState::Done) return false;
  auto port = chosen.find(wire.from);
  return port == chosen.end() || port->second == wire.from_port;
}

} // namespace flows::runner
