// Downloads and deletions of local models on the local model server.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/state.h"
#include "types/json.h"

namespace types {

namespace pull_event {
struct Progress {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  bool operator==(const Progress&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using Variant = std::variant<Progress, Done, Error>;
} // namespace pull_event

// One event of a download, tagged by "type"; only written.
struct PullEvent : pull_event::Variant {
  using Progress = pull_event::Progress;
  using Done = pull_event::Done;
  using Error = pull_event::Error;
  using pull_event::Variant::Variant;
  bool operator==(const PullEvent&) const = default;
};

Json to_json(const PullEvent& event);

} // namespace types

namespace ollama {

using PullSink = std::function<void(const types::PullEvent&)>;

// One progress line of the server: "error" text first, then "status"; nothing
// for anything else.
std::optional<types::PullEvent> parse_pull_line(std::string_view line);

// Runs one download of `name` under the cancel key "pull:{name}", handing
// every event to `sink`; an "error" event is always the last one.
void pull_core(state::AppState& app, const std::string& name, const PullSink& sink);

// The report of a cancelled download: a "warn" row and "Download cancelled.".
void cancelled_pull(state::AppState& app, const std::string& name, const PullSink& sink);

// Deletes an installed model; the error is the sentence for the user.
std::expected<void, std::string> delete_core(state::AppState& app, const std::string& name);

// "pull:{name}"
std::string pull_key(std::string_view name);

} // namespace ollama
