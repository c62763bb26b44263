// Turning a model's drafted flow into one the editor can show and the runner
// can run: the JSON object cut out of the reply, node, setting and wire
// repair with a plain sentence for every change, a START node where the
// draft had none, and a band layout in run order.
//
// Pure functions: nothing here touches a model, the disk or the user.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flows/model.h"

namespace flows::runner {
class Host;
}

namespace flows::describe {

using model::Json;

struct Repaired {
  model::Flow flow;
  // Every change made, in the order made.
  std::vector<std::string> notes;
  // The notes that are wiring problems, in the same order.
  std::vector<std::string> problems;
};

// A string as is; a number as its JSON text; true and false; nothing for
// null, arrays and objects.
std::optional<std::string> text_of(const Json& value);

// The path trimmed; a leading "~" (alone or before "/") becomes the home
// folder without its trailing slashes when a home folder is known.
std::string expand_tilde(std::string_view path, std::optional<std::string_view> home);

// Rebuilds a drafted flow; every node stays at 0, 0.
std::expected<Repaired, std::string> repair(const Json& draft,
                                            std::optional<std::string_view> home);

// Places the nodes of a valid flow in columns by their depth along the wires
// (taken in `order`, the run order), five columns to a band.
void layout(model::Flow& flow, const std::vector<std::size_t>& order);

// The object cut out of `reply`, repaired, validated and laid out.
std::expected<Repaired, std::string> process(std::string_view reply,
                                             std::optional<std::string_view> home);

// What `flow_describe` answers.
struct Draft {
  model::Flow flow;
  std::vector<std::string> warnings;
  std::string model;
  std::uint32_t attempts = 1;
};
Json to_json(const Draft& draft);

// The drafting prompt: the fixed instructions, the two worked examples and
// the job.
std::string build_prompt(std::string_view description);
// The built-in template "builtin.{id}" as a compact example, keys sorted.
std::optional<std::string> example(std::string_view id);
std::string retry_prompt(std::string_view prompt, std::string_view reply, std::string_view wrong);
// The first 1024 bytes (on a character boundary), "…" appended when cut.
std::string head(std::string_view text);
// The drafting exchange: one call, and a second when the first reply is not
// a flow without problems.
std::expected<Draft, std::string> draft(runner::Host& host, std::optional<std::string_view> home,
                                        const std::string& model, std::string_view description);

} // namespace flows::describe
