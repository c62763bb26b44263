// Carrying out one node of a running flow (`exec`) and the human decisions
// that gate and shell nodes wait for (`decide`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "flows/runner/env.h"

namespace flows::runner {

struct NodeResult {
  std::string text;
  std::optional<std::string> port; // routers only
};

// The node's output (and a router's port) or its error sentence. Gives up
// soon after `stop` is asked; its answer then does not count.
std::expected<NodeResult, std::string> exec(const RunEnv& env, const model::FlowNode& node,
                                            const std::string& input, std::stop_token stop);

// Registers the question, waits for the answer and reports both on the
// run's channel; false when denied, withdrawn or stopped.
bool decide(const RunEnv& env, const model::FlowNode& node, std::string_view kind,
            std::string_view note, std::string_view text, std::stop_token stop);

// The template with {{input}} filled in, or the template, a blank line and
// the input; the input alone for a blank template.
std::string render(std::string_view template_text, std::string_view input);
// Exactly "auto" or "ask"; anything else reads as read only.
types::Access access_of(std::string_view text);
// The `seed` setting: leading "0x" dropped, then hexadecimal with an
// optional "+"; nothing when it does not parse.
std::optional<std::uint64_t> parse_seed(std::string_view text);
// The text before the first "\n" or "\r\n".
std::string first_line(std::string_view text);
// Between 0x10000000 and 0xFFFFFFFE, from a fresh random UUID.
std::uint64_t random_seed();

} // namespace flows::runner
