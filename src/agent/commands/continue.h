// Continuing an ended run as a new linked run: a resume goes on with the same
// task, a follow-up adds a request (possibly on another access level, harness
// or model). The new run starts with the earlier run's checkpoints; the
// earlier run names it as `resumed_into` and gives its checkpoints up. Every
// continuation of the process, from every caller, runs under `RESUME`, so a
// run is continued at most once.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "types/agent_config.h"

namespace rt {
class Runtime;
}
namespace state {
class StateRegistry;
}

namespace agent {

// Held for the whole of every resume and follow-up.
inline std::mutex RESUME;

struct ContinueRequest {
  std::string id;                          // the earlier run
  std::optional<types::AgentConfig> ready; // replaces the built configuration
  std::optional<std::string> instruction;  // present for a follow-up
  std::optional<types::Access> access;
  bool from_phone = false; // the phone's extras reset, `max_steps` set
  std::uint32_t max_steps = 0;
  std::optional<types::Harness> harness;
  std::optional<std::string> model;
};

// The common body; the caller holds `RESUME`. The new run's id.
std::expected<std::string, std::string> continue_locked(state::StateRegistry& registry,
                                                        rt::Runtime& runtime,
                                                        const ContinueRequest& request);

std::expected<std::string, std::string>
resume_run(state::StateRegistry& registry, rt::Runtime& runtime, std::string_view id,
           std::optional<types::AgentConfig> ready = std::nullopt);

std::expected<std::string, std::string>
follow_up_run(state::StateRegistry& registry, rt::Runtime& runtime, std::string_view id,
              std::string instruction, std::optional<types::Access> access,
              std::optional<types::Harness> harness, std::optional<std::string> model,
              bool from_phone, std::uint32_t max_steps);

// `agent_follow_up`: a follow-up from the window.
std::expected<std::string, std::string>
agent_follow_up(state::StateRegistry& registry, rt::Runtime& runtime, std::string_view id,
                std::string instruction, std::optional<types::Access> access,
                std::optional<types::Harness> harness, std::optional<std::string> model);

} // namespace agent
