/*
 * Converts run events to and from JSON, driven by kKinds, which gives each variant alternative its
 * "type" value and field table. The tag list and the reader list are built from it at compile
 * time, so one index means the same kind in the variant, kKinds, kTags and kReaders. Writing goes
 * from the active index to the tag and fields; reading finds the tag, looks up its index and calls
 * the reader stored there. Static assertions keep the table and the variant in step.
 */
#include "types/agent_event.h"

#include <array>

#include "types/record.h"

namespace types {
namespace {

using namespace agent_event;
using record::nullable;
using record::required;

// One kind: its "type" value and its field table.
template <class K, class Fields> struct KindSpec {
  using type = K;
  std::string_view tag;
  Fields fields;
};
// K appears in no parameter, so callers must name it, as in kind<Status>(...); the field types are
// deduced from the arguments.
template <class K, class... F> constexpr auto kind(std::string_view tag, F... fields) {
  return KindSpec<K, std::tuple<F...>>{tag, std::tuple{fields...}};
}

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

constexpr std::size_t kKindCount = std::tuple_size_v<decltype(kKinds)>;
// Catches an alternative added to Variant without a table entry. The pairwise check below walks
// only the table's indices and would miss one appended at the end, leaving tag() to index past
// kTags.
static_assert(kKindCount == std::variant_size_v<Variant>);

constexpr auto kTags = []<std::size_t... I>(std::index_sequence<I...>) {
  // Catches what the count cannot: swapping Note and Context keeps twelve entries but would write
  // each under the other's tag.
  static_assert(
      (std::is_same_v<typename std::tuple_element_t<I, std::remove_const_t<decltype(kKinds)>>::type,
                      std::variant_alternative_t<I, Variant>> &&
       ...),
      "kinds must follow the variant's order");
  return std::array<std::string_view, kKindCount>{std::get<I>(kKinds).tag...};
}
(std::make_index_sequence<kKindCount>{});

constexpr auto kItemFields = std::tuple{
    required("kind", &ContextItem::kind),
    required("name", &ContextItem::name),
    required("detail", &ContextItem::detail),
    required("tokens", &ContextItem::tokens),
};

// Instantiated once per index, so the struct type and its field table come from the same I. For
// ToolCall the minimum is 4 and the offset 1 steps over the tag: [tag, call_id, name, args,
// summary].
template <std::size_t I> std::expected<AgentEvent, std::string> read_kind(const Json& value) {
  const auto& spec = std::get<I>(kKinds);
  using K = std::variant_alternative_t<I, Variant>;
  // The positional form carries the tag first and then every field.
  const record::Shape shape{.name = "AgentEvent",
                            .positional_min = std::tuple_size_v<decltype(spec.fields)>,
                            .positional_offset = 1};
  auto event = record::read<K>(value, shape, spec.fields);
  if (!event) return std::unexpected(std::move(event.error()));
  // The constructor inherited from Variant picks the alternative by type, which works because the
  // twelve kinds are distinct structs.
  return AgentEvent(std::move(*event));
}

using KindReader = std::expected<AgentEvent, std::string> (*)(const Json&);
// Slot i reads the kind named by kTags[i]; read<AgentEvent> relies on that pairing.
constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<KindReader, kKindCount>{&read_kind<I>...};
}
(std::make_index_sequence<kKindCount>{});

} // namespace

// The event must hold a value: a valueless variant reports variant_npos, which is no valid index
// here.
std::string_view tag(const AgentEvent& event) {
  return kTags[event.index()];
}

Json to_json(const ContextItem& item) {
  return record::write(item, kItemFields);
}

Json to_json(const AgentEvent& event) {
  Json value = Json::object();
  auto& object = value.get_ref<Json::object_t&>();
  // Appended before the fields so that "type" is the first key of the object.
  object.emplace_back("type", tag(event));
  // Turns the run-time index into a compile-time one. The || fold stops at the first match, since
  // the comma expression yields true after writing: for a ToolCall, index 3, the tests for 0 to 2
  // fail, 3 writes its fields and the rest are skipped.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((event.index() == I && (record::write_fields(object, *std::get_if<I>(&event.variant()),
                                                        std::get<I>(kKinds).fields),
                                   true)) ||
           ...);
  }
  (std::make_index_sequence<kKindCount>{});
  return value;
}

template <> std::expected<ContextItem, std::string> read<ContextItem>(const Json& value) {
  return record::read<ContextItem>(value, {.name = "ContextItem", .positional_min = 4},
                                   kItemFields);
}

template <> std::expected<AgentEvent, std::string> read<AgentEvent>(const Json& value) {
  // Points into value, so the tag is inspected without copying; null means that no tag was found.
  const Json* tag = nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
      if (key == "type") {
        tag = &member;
        break;
      }
  } else if (value.is_array()) {
    // An empty array leaves the pointer null and is reported below as a missing "type".
    if (!value.empty()) tag = &value.front();
  } else {
    return std::unexpected(record::invalid_type(value, "internally tagged enum AgentEvent"));
  }
  if (tag == nullptr) return std::unexpected(record::missing_field("type"));
  // Must come before get_ref, which requires the value to be a string.
  if (!tag->is_string()) return std::unexpected(record::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const Json::string_t&>();
  // The reader gets the whole value, tag included, and not just the remaining fields.
  for (std::size_t i = 0; i < kKindCount; ++i)
    if (kTags[i] == name) return kReaders[i](value);
  return std::unexpected(record::unknown_variant(name, kTags));
}

} // namespace types
