/*
 * Converts the view of a run and its parts, along with the undo report, to and from JSON through
 * one field table per record. The records nest: a session holds a summary, event records and a
 * meter, and the meter holds evidence. Each reader's positional_min equals the number of required
 * entries at the head of its table, so the two must be changed together.
 */
#include "types/agent_session.h"

#include "types/record.h"

namespace types {
namespace {

constexpr auto kRecordFields = std::tuple{
    record::required("at", &AgentEventRecord::at),
    record::required("event", &AgentEventRecord::event),
};

using E = Evidence;
// Six required entries precede stale, which has a default, hence the minimum of 6 in
// read<Evidence>. A new required field belongs before stale and raises that number.
constexpr auto kEvidenceFields = std::tuple{
    record::required("kind", &E::kind),       record::required("label", &E::label),
    record::required("ok", &E::ok),           record::required("at", &E::at),
    record::required("excerpt", &E::excerpt), record::required("seq", &E::seq),
    record::with_default("stale", &E::stale),
};

constexpr auto kMeterFields = std::tuple{
    record::required("stage", &Meter::stage),
    record::required("stale", &Meter::stale),
    record::required("evidence", &Meter::evidence),
};

// Entries follow the member order of AgentSession; since an array form is matched by position,
// reordering them would change which element fills which member.
constexpr auto kSessionFields = std::tuple{
    record::required("summary", &AgentSession::summary),
    record::required("events", &AgentSession::events),
    record::required("changed_files", &AgentSession::changed_files),
    record::required("meter", &AgentSession::meter),
};

constexpr auto kUndoFields = std::tuple{
    record::required("restored", &UndoReport::restored),
    record::required("deleted", &UndoReport::deleted),
    record::required("errors", &UndoReport::errors),
};

} // namespace

Json to_json(const AgentEventRecord& r) {
  return record::write(r, kRecordFields);
}
Json to_json(const Evidence& e) {
  return record::write(e, kEvidenceFields);
}
Json to_json(const Meter& m) {
  return record::write(m, kMeterFields);
}
Json to_json(const AgentSession& s) {
  return record::write(s, kSessionFields);
}
Json to_json(const UndoReport& r) {
  return record::write(r, kUndoFields);
}

template <> std::expected<AgentEventRecord, std::string> read<AgentEventRecord>(const Json& v) {
  // Both entries are required, so the minimum covers the whole table.
  return record::read<AgentEventRecord>(v, {.name = "AgentEventRecord", .positional_min = 2},
                                        kRecordFields);
}
template <> std::expected<Evidence, std::string> read<Evidence>(const Json& v) {
  return record::read<Evidence>(v, {.name = "Evidence", .positional_min = 6}, kEvidenceFields);
}
template <> std::expected<Meter, std::string> read<Meter>(const Json& v) {
  return record::read<Meter>(v, {.name = "Meter", .positional_min = 3}, kMeterFields);
}
template <> std::expected<AgentSession, std::string> read<AgentSession>(const Json& v) {
  return record::read<AgentSession>(v, {.name = "AgentSession", .positional_min = 4},
                                    kSessionFields);
}
template <> std::expected<UndoReport, std::string> read<UndoReport>(const Json& v) {
  return record::read<UndoReport>(v, {.name = "UndoReport", .positional_min = 3}, kUndoFields);
}

} // namespace types
