// One event of an agent run, as it reaches the window, the stored event log,
// flows, the arena and the phone. Written as a compact object whose first key
// "type" names the kind, followed by the kind's fields in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/json.h"

namespace types {

// One part of what the model sees, with its size in tokens.
struct ContextItem {
  std::string kind;
  std::string name;
  std::string detail;
  std::uint64_t tokens = 0;
  bool operator==(const ContextItem&) const = default;
};

namespace agent_event {

struct Status {
  std::string state;
  bool operator==(const Status&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct AssistantText {
  std::string text;
  bool operator==(const AssistantText&) const = default;
};
struct ToolCall {
  std::string call_id;
  std::string name;
  Json args;
  std::string summary;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
  std::string call_id;
  bool ok = false;
  std::string summary;
  std::string output;
  bool operator==(const ToolResult&) const = default;
};
struct ApprovalRequest {
  std::string approval_id;
  std::string tool;
  Json args;
  std::string preview;
  bool operator==(const ApprovalRequest&) const = default;
};
struct ApprovalResolved {
  std::string approval_id;
  bool allowed = false;
  bool operator==(const ApprovalResolved&) const = default;
};
struct FileChanged {
  std::string path;
  std::string kind;
  bool operator==(const FileChanged&) const = default;
};
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
struct Context {
  std::vector<ContextItem> items;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> window; // the model's context window, when known
  std::string note;
  bool operator==(const Context&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Done {
  std::string summary;
  std::uint32_t steps = 0;
  bool operator==(const Done&) const = default;
};

using Variant = std::variant<Status, Thinking, AssistantText, ToolCall, ToolResult, ApprovalRequest,
                             ApprovalResolved, FileChanged, Note, Context, Error, Done>;

} // namespace agent_event

// The event is the variant itself: `std::visit`, `std::get_if` and `index()`
// work on it directly; the kinds are also reachable as `AgentEvent::Status`.
struct AgentEvent : agent_event::Variant {
  using Status = agent_event::Status;
  using Thinking = agent_event::Thinking;
  using AssistantText = agent_event::AssistantText;
  using ToolCall = agent_event::ToolCall;
  using ToolResult = agent_event::ToolResult;
  using ApprovalRequest = agent_event::ApprovalRequest;
  using ApprovalResolved = agent_event::ApprovalResolved;
  using FileChanged = agent_event::FileChanged;
  using Note = agent_event::Note;
  using Context = agent_event::Context;
  using Error = agent_event::Error;
  using Done = agent_event::Done;

  using agent_event::Variant::Variant;
  const agent_event::Variant& variant() const { return *this; }
  bool operator==(const AgentEvent&) const = default;
};

// The "type" value of the event's kind ("status", "tool_call", ...).
std::string_view tag(const AgentEvent& event);

Json to_json(const ContextItem& item);
Json to_json(const AgentEvent& event);
template <> std::expected<ContextItem, std::string> read<ContextItem>(const Json& value);
// An object with "type" anywhere among its keys, or the array [tag, fields...]
// with every field present.
template <> std::expected<AgentEvent, std::string> read<AgentEvent>(const Json& value);

} // namespace types
