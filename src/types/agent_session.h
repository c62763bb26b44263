// The view of one agent run, live or stored (`AgentSession`), with its event
// records, its progress meter and what an undo did; and the earlier state of
// one changed file (`Checkpoint`), which sessions keep and the run store saves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_config.h"
#include "types/agent_event.h"
#include "types/json.h"

namespace types {

// One recorded event; its sequence number is its index in the run's list.
struct AgentEventRecord {
  std::string at; // RFC 3339, UTC
  AgentEvent event;
  bool operator==(const AgentEventRecord&) const = default;
};

// One piece of progress evidence gathered from a run's events.
struct Evidence {
  std::string kind; // "file", "test" or "build"
  std::string label;
  bool ok = true;
  std::string at;
  std::string excerpt;
  std::uint64_t seq = 0;
  bool stale = false;
  bool operator==(const Evidence&) const = default;
};

// How far a run has got in proving its work.
struct Meter {
  std::string stage = "planned"; // planned, changed, built, tested, verified
  bool stale = false;
  std::vector<Evidence> evidence;
  bool operator==(const Meter&) const = default;
};

struct AgentSession {
  AgentSessionSummary summary;
  std::vector<AgentEventRecord> events;
  std::vector<std::string> changed_files; // in first-change order
  Meter meter;
  bool operator==(const AgentSession&) const = default;
};

struct UndoReport {
  std::vector<std::string> restored;
  std::vector<std::string> deleted;
  std::vector<std::string> errors;
  bool operator==(const UndoReport&) const = default;
};

// What a run's last write to a file left there: its size and BLAKE2b-512
// digest, so that an automatic undo can tell whether it changed since.
struct Written {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 64> digest{};
  bool operator==(const Written&) const = default;
};

// A file's state before a run's first write to it. Whether the file existed
// is `original` being present.
struct Checkpoint {
  std::string rel; // as the tool named it, relative to the run folder
  std::filesystem::path abs;
  std::optional<std::vector<std::byte>> original;
  // Read back from the store without its content (over the size limit);
  // `original` is then present and empty.
  bool too_large = false;
  std::vector<std::filesystem::path> created_dirs; // outermost first
  // After the run's last write; kept in memory only, absent for stored runs.
  std::optional<Written> written;
  bool operator==(const Checkpoint&) const = default;
};

Json to_json(const AgentEventRecord& record);
Json to_json(const Evidence& evidence);
Json to_json(const Meter& meter);
Json to_json(const AgentSession& session);
Json to_json(const UndoReport& report);
template <> std::expected<AgentEventRecord, std::string> read<AgentEventRecord>(const Json& value);
template <> std::expected<Evidence, std::string> read<Evidence>(const Json& value);
template <> std::expected<Meter, std::string> read<Meter>(const Json& value);
template <> std::expected<AgentSession, std::string> read<AgentSession>(const Json& value);
template <> std::expected<UndoReport, std::string> read<UndoReport>(const Json& value);

} // namespace types
