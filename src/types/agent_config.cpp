/*
 * Converts a run's configuration, its summary row, its library selection and two enumerations to
 * and from JSON. Each record has one constexpr table pairing JSON keys with member pointers, and
 * both the writer and the reader take that table, so a key is spelled in one place. The
 * enumerations work the same way through a name array indexed by the enumerator's numeric value.
 */
#include "types/agent_config.h"

#include <array>

#include "types/record.h"

namespace types {
namespace {

// Order must follow the enumerators of Access: Access::Ask has value 1, so it is written as the
// second name, "ask".
constexpr std::array<std::string_view, 3> kAccessNames = {"read_only", "ask", "auto"};
// Same indexing rule as above; a new enumerator needs its name at the matching position and a
// larger array size.
constexpr std::array<std::string_view, 8> kHarnessNames = {
    "vessric", "claude", "codex", "gemini", "cursor", "opencode", "grok", "antigravity"};

using C = AgentConfig;
// The four required entries stand first because the positional_min of 4 in read<AgentConfig>
// counts them; moving or adding one there means changing that number too.
constexpr auto kConfigFields = std::tuple{
    record::required("project_path", &C::project_path),
    record::required("model", &C::model),
    record::required("objective", &C::objective),
    record::required("access", &C::access),
    record::with_default("think", &C::think),
    record::with_default("max_steps", &C::max_steps),
    record::omit_absent("image_model", &C::image_model),
    record::omit_absent("library", &C::library),
    record::with_default("harness", &C::harness),
    record::with_default("skills", &C::skills),
    record::with_default("claude_setup", &C::claude_setup),
    record::with_default("mcp", &C::mcp),
    record::with_default("own_branch", &C::own_branch),
    record::omit_absent("access_before_switch", &C::access_before_switch),
    record::omit_false("auto_free", &C::auto_free),
    record::omit_absent("auto_mode", &C::auto_mode),
    record::with_default("web", &C::web),
};

using S = AgentSessionSummary;
// Ten entries, nine required and the nullable last_action, come before the first defaulted one,
// harness; read<AgentSessionSummary> repeats that ten.
constexpr auto kSummaryFields = std::tuple{
    record::required("id", &S::id),
    record::required("objective", &S::objective),
    record::required("model", &S::model),
    record::required("project_path", &S::project_path),
    record::required("access", &S::access),
    record::required("state", &S::state),
    record::required("steps", &S::steps),
    record::required("tool_calls", &S::tool_calls),
    record::required("started_at", &S::started_at),
    record::nullable("last_action", &S::last_action),
    record::with_default("harness", &S::harness),
    record::nullable("resumed_from", &S::resumed_from),
    record::nullable("resumed_into", &S::resumed_into),
    record::with_default("stage", &S::stage),
};

constexpr auto kLibraryFields = std::tuple{
    record::with_default("collections", &AgentLibrary::collections),
};

} // namespace

// at() throws std::out_of_range for a value cast from a number beyond the last enumerator. The
// returned view refers to a string literal, so it stays valid for the whole program.
std::string_view to_string(Access access) {
  return kAccessNames.at(static_cast<std::size_t>(access));
}
std::string_view to_string(Harness harness) {
  return kHarnessNames.at(static_cast<std::size_t>(harness));
}
Json to_json(Access access) {
  return Json(to_string(access));
}
Json to_json(Harness harness) {
  return Json(to_string(harness));
}

template <> std::expected<Access, std::string> read<Access>(const Json& value) {
  return record::read_enum<Access>(value, kAccessNames, "Access");
}
template <> std::expected<Harness, std::string> read<Harness>(const Json& value) {
  return record::read_enum<Harness>(value, kHarnessNames, "Harness");
}

Json to_json(const AgentLibrary& library) {
  return record::write(library, kLibraryFields);
}
Json to_json(const AgentConfig& config) {
  return record::write(config, kConfigFields);
}
Json to_json(const AgentSessionSummary& summary) {
  return record::write(summary, kSummaryFields);
}

template <> std::expected<AgentLibrary, std::string> read<AgentLibrary>(const Json& value) {
  // No positional minimum is given, since the table's sole field has a default.
  return record::read<AgentLibrary>(value, {.name = "AgentLibrary"}, kLibraryFields);
}
template <> std::expected<AgentConfig, std::string> read<AgentConfig>(const Json& value) {
  return record::read<AgentConfig>(value, {.name = "AgentConfig", .positional_min = 4},
                                   kConfigFields);
}
template <>
std::expected<AgentSessionSummary, std::string> read<AgentSessionSummary>(const Json& value) {
  return record::read<AgentSessionSummary>(
      value, {.name = "AgentSessionSummary", .positional_min = 10}, kSummaryFields);
}

} // namespace types
