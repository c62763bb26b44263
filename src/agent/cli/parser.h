// The output stream parser of one external run: each output line (already
// redacted) becomes zero or more agent events, the usage the program reports
// is queued for the driver, and the facts the driver needs at the end are
// kept: the final answer, the turn count, whether the output reported an
// error, the model named, and the last lines that were not JSON objects.
//
// JSON from the programs is read leniently: a missing member or one of
// another type reads as its default and is never an error by itself. Texts
// are cut by characters. A parser belongs to one run and is used by its
// driver alone, one line at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/agent_config.h"
#include "types/agent_event.h"
#include "types/json.h"

namespace agent::cli {

// One usage report found in the output.
struct UsageEntry {
  std::optional<double> cost;            // US dollars, as reported
  std::optional<std::string_view> label; // the display name of a harness that labels its usage
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool claude = false; // from a stream-json result line
  bool gemini = false; // from a result line with a status and no subtype
};

// A tool call that started and has not finished. `flag`: for a write begun
// by `start_write` whether the file existed at the start; for a write its
// format records itself, whether the path lies inside the run folder.
struct PendingCall {
  std::string name;
  std::string path;
  bool flag = false;
};

using Events = std::vector<types::AgentEvent>;

class StreamParser {
public:
  // `local`: the run is routed to the local model server.
  StreamParser(types::Harness harness, bool local, std::string root);

  // One output line; the events in the order they are to be emitted.
  Events feed(std::string_view line);
  // Streamed text not yet shown becomes the answer; called once at the end.
  void flush_text(Events& events);

  std::string final_text;
  std::string last_error;
  std::deque<std::string> tail; // at most 8 lines of at most 300 characters
  std::vector<UsageEntry> usage;
  std::string model;
  std::string pending_text;
  std::string root;
  std::set<std::string> seen;
  std::map<std::string, PendingCall> calls;
  std::uint32_t turns = 0;
  bool local = false;
  bool failed = false;
  types::Harness harness;

  // Marks the run failed; an `error` event unless the message repeats the last.
  void error(std::string message, Events& events);
  // A written file inside the run folder, or a note when it lies outside.
  void file_changed(std::string_view path, std::string kind, Events& events);
  // An "error" line of the shared dispatch: a note when it is informational.
  void error_event(const types::Json& line, Events& events);
  // Records a write that starts, noting whether its file exists already.
  void start_write(const std::string& id, std::string name, std::string path);
  // Ends a pending write; reports the file when the call succeeded.
  void finish_write(const std::string& id, bool ok, bool only_if_present, Events& events);

  // The readings of the harnesses' own kinds of line, each in its harness's file.
  void claude_init(const types::Json& line, Events& events);
  void claude_assistant(const types::Json& line, Events& events);
  void claude_user(const types::Json& line, Events& events);
  void claude_result(const types::Json& line, Events& events);
  void codex_item(std::string_view type, const types::Json& item, Events& events);
  void gemini_init(const types::Json& line, Events& events);
  void gemini_message(const types::Json& line);
  void gemini_tool_use(const types::Json& line, Events& events);
  void gemini_tool_result(const types::Json& line, Events& events);
  void gemini_result(const types::Json& line, Events& events);

private:
  // A JSON object line, read by the kinds of the harness's reader.
  void object(const types::Json& line, Events& events);
};

// Null: empty; a string: its content; anything else: compact JSON.
std::string compact(const types::Json& value);
// The first line that is not blank, trimmed and cut to 120 characters.
std::string first_line(std::string_view text);
// The summary of a tool call in a stream-json assistant line.
std::string claude_summary(std::string_view name, const types::Json& input);

// Over the tail joined with blanks, in lower case: Google refused the account.
bool gemini_account_moved(const std::deque<std::string>& lines);
// ... or the sign-in failed.
bool gemini_auth_problem(const std::deque<std::string>& lines);

} // namespace agent::cli
