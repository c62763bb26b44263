#include "types/agent_event.h"

#include <array>

#include "types/record.h"

namespace types {
namespace {

using namespace agent_event;
using record::kind;
using record::nullable;
using record::required;

// In variant order.
constexpr auto kKinds = std::tuple{
    kind<Status>("status", required("state", &Status::state)),
    kind<Thinking>("thinking", required("text", &Thinking::text)),
    kind<AssistantText>("assistant_text", required("text", &AssistantText::text)),
    kind<ToolCall>("tool_call", required("call_id", &ToolCall::call_id),
                   required("name", &ToolCall::name), required("args", &ToolCall::args),
                   required("summary", &ToolCall::summary)),
    kind<ToolResult>("tool_result", required("call_id", &ToolResult::call_id),
                     required("ok", &ToolResult::ok), required("summary", &ToolResult::summary),
                     required("output", &ToolResult::output)),
    kind<ApprovalRequest>(
        "approval_request", required("approval_id", &ApprovalRequest::approval_id),
        required("tool", &ApprovalRequest::tool), required("args", &ApprovalRequest::args),
        required("preview", &ApprovalRequest::preview)),
    kind<ApprovalResolved>("approval_resolved",
                           required("approval_id", &ApprovalResolved::approval_id),
                           required("allowed", &ApprovalResolved::allowed)),
    kind<FileChanged>("file_changed", required("path", &FileChanged::path),
                      required("kind", &FileChanged::kind)),
    kind<Note>("note", required("text", &Note::text)),
    kind<Context>("context", required("items", &Context::items), required("total", &Context::total),
                  nullable("window", &Context::window), required("note", &Context::note)),
    kind<Error>("error", required("message", &Error::message)),
    kind<Done>("done", required("summary", &Done::summary), required("steps", &Done::steps)),
};

constexpr auto kTags = record::tags(kKinds);

constexpr auto kItemFields = std::tuple{
    required("kind", &ContextItem::kind),
    required("name", &ContextItem::name),
    required("detail", &ContextItem::detail),
    required("tokens", &ContextItem::tokens),
};

} // namespace

std::string_view tag(const AgentEvent& event) {
  return kTags[event.index()];
}

Json to_json(const ContextItem& item) {
  return record::write(item, kItemFields);
}

Json to_json(const AgentEvent& event) {
  return record::write_tagged(event, "type", kKinds);
}

template <> std::expected<ContextItem, std::string> read<ContextItem>(const Json& value) {
  return record::read<ContextItem>(value, {.name = "ContextItem", .positional_min = 4},
                                   kItemFields);
}

template <> std::expected<AgentEvent, std::string> read<AgentEvent>(const Json& value) {
  return record::read_tagged<AgentEvent>(value, "type", "AgentEvent", kKinds);
}

} // namespace types
