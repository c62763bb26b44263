// Probe runs: each model of a list is given a tool test and a speed test,
// graded, stored in `lab_results` and `lab_history`, and reported as
// `LabEvent`s. Local models are asked directly at the local server's chat
// endpoint; cloud models through the chat-completions call (tool test) and
// the streaming chat path (speed test).
//
// Every wait for a reply looks at the run's flag at least every 200 ms; a
// raised flag abandons the request and discards whatever it gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/state.h"
#include "lab/results.h"
#include "llm/target.h"

namespace lab {

namespace lab_event {
struct Started {
  std::string model;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};
struct Result {
  std::string model;
  probe::LabResult result;
};
struct Failed {
  std::string model;
  std::string error;
};
struct Finished {
  bool cancelled = false;
};
using Variant = std::variant<Started, Result, Failed, Finished>;
} // namespace lab_event

// One event on a probe run's channel, {"type": ..., fields...}; only written.
struct LabEvent : lab_event::Variant {
  using lab_event::Variant::Variant;
};
Json to_json(const LabEvent& event);

namespace probe {

inline constexpr std::string_view kToolPrompt =
    "Use the read_file tool to read the file notes.txt. Do not answer from memory.";
inline constexpr std::string_view kSpeedPrompt =
    "Count from 1 to 60, numbers separated by single spaces, nothing else.";
inline constexpr std::string_view kChatPath = "/api/chat";
inline constexpr std::string_view kSource = "lab";

// The longest wait for one lab request, and how often a wait looks at the flag.
struct Limits {
  std::chrono::milliseconds request{600'000};
  std::chrono::milliseconds poll{200};
};
// The limits in force: the defaults above unless a test shortened them.
Limits limits();

namespace for_tests {
// Replaces the limits for the whole process until reset; tests only.
void set_limits(Limits limits);
void reset_limits();
} // namespace for_tests

// Tests one model; the failure is the sentence of its "failed" event. A raised
// flag ends the probe as failed.
std::expected<LabResult, std::string> probe(state::AppState& app, const std::string& model,
                                            const state::StopFlag& flag);

// POSTs `body` to `endpoint` + `path` and gives the reply parsed (a body that
// is not JSON as null), or the failure sentence.
std::expected<Json, std::string> ollama_post(state::AppState& app, std::string_view endpoint,
                                             std::string_view path, const Json& body,
                                             const state::StopFlag& flag);

// The probe of a cloud model `model` that resolved to `target`.
std::expected<LabResult, std::string> probe_cloud(state::AppState& app, const std::string& model,
                                                  const llm::OpenAiTarget& target,
                                                  const state::StopFlag& flag);

// The agent's schemas named `read_file`.
std::vector<Json> read_file_schema();

// "native" for a structured read_file call naming notes.txt, "text" for any
// known tool call written into the content, else "none".
std::string classify_tool_reply(const Json& message);

} // namespace probe

// Stores `result` under `model` and at the front of the history (at most
// `kHistoryLimit` entries), keeping every stored entry that still reads. Saves
// of all runs are serialised.
inline constexpr std::size_t kHistoryLimit = 300;
std::expected<void, std::string> save_result(state::AppState& app, const std::string& model,
                                             const probe::LabResult& result);

// The run of `lab_run`: registers `run_id` in the lab state, probes `models`
// in order and reports each step; "finished" is the last event.
void run_probes(state::AppState& app, const std::string& run_id,
                std::span<const std::string> models,
                const std::function<void(const LabEvent&)>& emit);

} // namespace lab
