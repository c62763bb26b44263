// What a running flow shares: its environment (`RunEnv`), cancel flag
// (`Cancel`), bookkeeping (`Book`), progress throttle (`Throttle`), the
// events sent to the window (`flows::model::FlowEvent`) and the interface
// through which nodes reach models, agents and skills (`Host`).
//
// Every long operation takes a `std::stop_token`; a stop request makes it
// give up its work (HTTP transfer, child group, agent session, decision
// wait) before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "flows/model.h"
#include "types/agent_config.h"
#include "types/agent_event.h"

namespace flows::model {

// The channel events of a run, one JSON object each, "type" first.
struct FlowEvent {
  static Json run_started(std::string_view run_id, std::string_view flow_name);
  static Json node_state(std::string_view node_id, NodeState state);
  static Json node_output(std::string_view node_id, std::string_view text);
  static Json chosen(std::string_view node_id, std::string_view port);
  static Json log(std::string_view text);
  static Json decision(std::string_view node_id, std::string_view kind, std::string_view note,
                       std::string_view text);
  static Json decision_resolved(std::string_view node_id, bool allowed);
  static Json agent(std::string_view node_id, std::string_view session_id,
                    const types::AgentEvent& event);
  static Json finished(const RunRecord& record);
};

} // namespace flows::model

namespace flows::runner {

using model::Json;
class Decisions;

using Reply = std::expected<std::string, std::string>;
// Takes the whole text received so far.
using Progress = std::function<void(std::string_view)>;
// Takes the agent session's id and one of its events.
using AgentEvents = std::function<void(const std::string&, const types::AgentEvent&)>;

// What an agent node hands to the host.
struct AgentJob {
  std::string project;
  std::string model;
  std::string prompt;
  types::Access access = types::Access::ReadOnly;
};

// What undoing an agent session did: whether it put any file back, and the
// files it left because they changed after the agent wrote them.
struct AgentUndo {
  bool undone = false;
  std::vector<std::string> changed;
};

// How flows reach models, the built-in agent and skills. Operations may be
// called from several threads at once.
class Host {
public:
  virtual ~Host() = default;
  virtual Reply complete(std::string_view model, std::string_view prompt, const Progress& progress,
                         std::stop_token stop) = 0;
  virtual Reply agent(const AgentJob& job, const AgentEvents& events, std::stop_token stop) = 0;
  virtual Reply skill(std::string_view name) = 0;
  // Puts back the files an agent session changed, leaving those that
  // changed after the agent wrote them.
  virtual AgentUndo undo_agent(const std::string& session_id) = 0;
};

// The run's one stop request: set by `flow_stop` through the active-run slot.
class Cancel {
public:
  Cancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit Cancel(state::StopFlag flag) : flag_(std::move(flag)) {}
  void set() const { flag_->store(true, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }
  // Returns once the flag is set (checked every 50 ms) or `stop` is asked.
  void wait(std::stop_token stop) const;
  const state::StopFlag& flag() const { return flag_; }

private:
  state::StopFlag flag_;
};

using EventSink = std::function<void(const Json&)>;

// The agent session each agent node of the run started, by node id.
class AgentSessions {
public:
  void note(const std::string& node_id, const std::string& session_id) {
    std::lock_guard lock(mutex_);
    by_node_.try_emplace(node_id, session_id);
  }
  std::optional<std::string> of(const std::string& node_id) const {
    std::lock_guard lock(mutex_);
    auto it = by_node_.find(node_id);
    return it == by_node_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> by_node_;
};

struct RunEnv {
  std::string run_id;
  std::shared_ptr<Host> host;
  std::shared_ptr<Decisions> decisions;
  Cancel cancel;
  std::shared_ptr<const EventSink> sink;
  std::shared_ptr<AgentSessions> agent_sessions = std::make_shared<AgentSessions>();

  void send(const Json& event) const {
    if (sink && *sink) (*sink)(event);
  }
};

void emit_output(const RunEnv& env, std::string_view node_id, std::string_view text);

// Lets one update through per 80 ms; the first at once. Thread-safe.
class Throttle {
public:
  Throttle();
  bool ready();

private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
};

// The run's bookkeeping, owned by the run task alone.
class Book {
public:
  explicit Book(const RunEnv& env) : env_(&env) {}
  void set(const std::string& node_id, model::NodeState state);
  void say(std::string_view text);
  bool delivered(const model::FlowEdge& wire) const;

  std::vector<std::string> log;
  std::map<std::string, model::NodeState, std::less<>> states;
  std::map<std::string, std::string, std::less<>> outputs;
  std::map<std::string, std::string, std::less<>> chosen;
  std::map<std::string, std::string, std::less<>> errors;
  // Node ids in the order they started.
  std::vector<std::string> started;

private:
  const RunEnv* env_;
};

// "{%H:%M:%S local}  {text}".
std::string log_line(std::string_view text, std::chrono::system_clock::time_point at);

} // namespace flows::runner
