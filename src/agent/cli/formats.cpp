// The output formats of Codex, Cursor, OpenCode, Grok, Antigravity and the
// Gemini CLI.
#include <filesystem>

#include <fmt/format.h>

#include "agent/cli/parser.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

namespace {

// The error_code overload does not throw, so a path that cannot be examined simply counts as
// absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The first of `keys` that is a string member.
const std::string* first_str(const Json& value, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const auto* s = read::str(value, key)) return s;
  return nullptr;
}

// "$ <command>" from the member when it is a string.
std::optional<std::string> dollar(const Json& value, std::string_view key) {
  if (const auto* s = read::str(value, key)) return "$ " + *s;
  return std::nullopt;
}

// Gives each tool result a visible summary: a blank output becomes "done" or "failed" rather than
// an empty line.
std::string result_summary(const std::string& text, bool ok) {
  if (!text::trim(text).empty()) return first_line(text);
  return ok ? "done" : "failed";
}

} // namespace

// Remembers a file tool's target until its result arrives. Whether the file exists has to be
// checked now, when the call is announced, because after the write it would be there either way.
// Calling this again with the same id replaces the earlier entry.
void StreamParser::start_write(const std::string& id, std::string name, std::string path) {
  // Joining root with an absolute path gives that absolute path on POSIX systems, so the first
  // test covers both forms. The second test takes a relative path from this process's own working
  // directory.
  const bool existed = present(std::filesystem::path(root) / path) || present(path);
  calls[id] = PendingCall{.name = std::move(name), .path = std::move(path), .flag = existed};
}

// Closes the call that start_write opened under the same id and reports the changed file. An id
// without a pending entry, such as that of a tool that only reads, is ignored. With
// only_if_present set, the change is reported only if the file is on disk now.
void StreamParser::finish_write(const std::string& id, bool ok, bool only_if_present,
                                Events& events) {
  auto it = calls.find(id);
  if (it == calls.end()) return;
  PendingCall call = std::move(it->second);
  // Erased before the checks below, so a failed call leaves no entry behind for a later result
  // with the same id to pick up.
  calls.erase(it);
  if (!ok) return;
  if (only_if_present && !present(std::filesystem::path(root) / call.path)) return;
  // The flag holds the answer start_write got: a path that was there before is "modified", one
  // that was not is "created".
  file_changed(call.path, call.flag ? "modified" : "created", events);
}

// --- Codex -------------------------------------------------------------------

void StreamParser::codex_turn(std::string_view type, const Json& line, Events& events) {
  // A failed turn is reported as an error and returns early, so it neither raises the turn count
  // nor adds a usage entry. Other types passed in here count as one turn each.
  if (type == "turn.failed") {
    const Json error_value = read::copy(line, "error");
    const Json* message = read::member(error_value, "message");
    // Prefers the error's message; when that is missing or null, the whole error value is shown in
    // compact form.
    const std::string text =
        message && !message->is_null() ? compact(*message) : compact(error_value);
    error(truncate_chars(text, 1500), events);
    return;
  }
  ++turns;
  const Json* counts = read::member(line, "usage");
  if (!counts || !counts->is_object()) return;
  const auto input = read::count(*counts, "input_tokens");
  const auto output = read::count(*counts, "output_tokens");
  // A missing count is stored as 0, but the note below needs both counts. On the second turn, 1200
  // in and 80 out gives "Turn 2 · 1200 tokens in, 80 out".
  usage.push_back(UsageEntry{.input = input.value_or(0), .output = output.value_or(0)});
  if (input && output)
    events.push_back(
        Event::Note{.text = fmt::format("Turn {} · {} tokens in, {} out", turns, *input, *output)});
}

// Errors and commands are handled on whichever item event brings them. The other kinds wait for
// item.completed, and the tools among them then emit their call and result together.
void StreamParser::codex_item(std::string_view type, const Json& item, Events& events) {
  std::string kind = read::text(item, "type");
  // Falls back to item_type when type is missing or not a string.
  if (!read::str(item, "type")) kind = read::text(item, "item_type");
  const std::string id = read::text(item, "id");
  const bool completed = type == "item.completed";
  const bool item_failed = read::text(item, "status") == "failed";

  if (kind == "error") {
    const auto* message = read::str(item, "message");
    error(truncate_chars(message ? *message : "Codex reported an error.", 1500), events);
  } else if (kind == "command_execution") {
    const std::string command = read::text(item, "command");
    // The call is emitted the first time an id appears, whether the item has just started or is
    // already complete. A result therefore has a call before it, and a started item followed by a
    // completed one does not show the command twice.
    if (seen.insert(id).second)
      events.push_back(Event::ToolCall{.call_id = id,
                                       .name = "shell",
                                       .args = Json{{"command", command}},
                                       .summary = "$ " + command});
    if (!completed) return;
    const std::string output = read::text(item, "aggregated_output");
    std::optional<std::int64_t> code;
    if (const Json* exit = read::member(item, "exit_code"); exit && exit->is_number_integer()) {
      // Unsigned values are checked before conversion, because one above INT64_MAX does not fit
      // the signed type. Such a code stays empty and is treated like a missing one.
      if (exit->is_number_unsigned()) {
        if (exit->get<std::uint64_t>() <= INT64_MAX) code = exit->get<std::int64_t>();
      } else {
        code = exit->get<std::int64_t>();
      }
    }
    // An empty optional never equals 0, so a command without a usable exit code counts as failed.
    // A status of "failed" overrides even an exit code of 0.
    const bool ok = code == 0 && !item_failed;
    // Output wins over the exit code. A command that prints nothing and exits with 2 is summed up
    // as "exit 2", and one with no usable code as "exit ?".
    const std::string summary =
        !text::trim(output).empty()
            ? first_line(output)
            : fmt::format("exit {}", code ? std::to_string(*code) : std::string("?"));
    events.push_back(Event::ToolResult{
        .call_id = id, .ok = ok, .summary = summary, .output = truncate_chars(output, 4000)});
  } else if (!completed) {
    return;
  } else if (kind == "agent_message") {
    if (const auto* text = read::nonempty(item, "text")) {
      // Each message replaces the one before, so after the last item this holds the closing
      // message.
      final_text = *text;
      events.push_back(Event::AssistantText{.text = *text});
    }
  } else if (kind == "reasoning") {
    if (const auto* text = read::nonempty(item, "text"))
      events.push_back(Event::Thinking{.text = *text});
  } else if (kind == "file_change") {
    std::string changes;
    if (const Json* list = read::member(item, "changes"); list && list->is_array())
      for (const auto& change : *list) {
        const auto* change_kind = read::str(change, "kind");
        const auto* path = read::str(change, "path");
        // Joins the changes into one line: an "add" of a.cpp and an "update" of b.cpp give "add
        // a.cpp, update b.cpp". An entry without a kind or path shows "change" or "?" instead.
        changes += fmt::format("{}{} {}", changes.empty() ? "" : ", ",
                               change_kind ? *change_kind : "change", path ? *path : "?");
      }
    events.push_back(Event::ToolCall{.call_id = id,
                                     .name = "file_change",
                                     .args = read::copy(item, "changes"),
                                     .summary = truncate_chars(changes, 200)});
    events.push_back(Event::ToolResult{.call_id = id,
                                       .ok = !item_failed,
                                       .summary = truncate_chars(changes, 120),
                                       .output = changes});
  } else if (kind == "mcp_tool_call") {
    const auto* server = read::str(item, "server");
    const auto* tool = read::str(item, "tool");
    Json arguments = read::copy(item, "arguments");
    // The summary must be made before the arguments are moved into the event below.
    std::string summary = truncate_chars(compact(arguments), 200);
    events.push_back(Event::ToolCall{
        .call_id = id,
        .name = fmt::format("{}.{}", server ? *server : "mcp", tool ? *tool : "tool"),
        .args = std::move(arguments),
        .summary = std::move(summary)});
    // The result may be any JSON value, so it is turned into compact text first; the summary and
    // the shortened output are both cut from that text.
    const std::string result = compact(read::copy(item, "result"));
    events.push_back(Event::ToolResult{.call_id = id,
                                       .ok = !item_failed,
                                       .summary = first_line(result),
                                       .output = truncate_chars(result, 4000)});
  } else if (kind == "web_search") {
    const std::string query = read::text(item, "query");
    events.push_back(Event::ToolCall{
        .call_id = id, .name = "web_search", .args = Json{{"query", query}}, .summary = query});
    events.push_back(Event::ToolResult{.call_id = id, .ok = true, .summary = "done"});
  }
}

// --- Cursor ------------------------------------------------------------------

void StreamParser::cursor_event(const Json& line, Events& events) {
  // Assistant and result lines go to the same handlers that read Claude's output; only the session
  // start and the tool calls are read in Cursor's own way. Lines of other types are ignored.
  const std::string type = read::text(line, "type");
  if (type == "system") {
    if (read::text(line, "subtype") != "init") return;
    model = read::text(line, "model");
    events.push_back(Event::Note{
        .text = fmt::format("Session ready · model {}", model.empty() ? "default" : model)});
  } else if (type == "assistant") {
    claude_assistant(line, events);
  } else if (type == "result") {
    claude_result(line, events);
  } else if (type == "tool_call") {
    cursor_tool_call(line, events);
  }
}

// Handles both halves of a tool call. The "started" line emits the call and opens a pending write;
// the "completed" line with the same call_id emits the result and closes it. Other subtypes emit
// nothing.
void StreamParser::cursor_tool_call(const Json& line, Events& events) {
  const std::string id = read::text(line, "call_id");
  const Json* call = read::member(line, "tool_call");
  if (!call || !call->is_object() || call->empty()) return;
  // The tool is identified by a member's key, not by a field. The smallest key is chosen, so the
  // outcome does not depend on the order in which the members are stored.
  auto first = call->begin();
  for (auto it = call->begin(); it != call->end(); ++it)
    if (it.key() < first.key()) first = it;
  const Json& body = first.value();
  std::string name;
  Json args;
  if (first.key() == "function") {
    const auto* function_name = read::str(body, "name");
    name = function_name ? *function_name : "Tool";
    args = read::copy(body, "arguments");
  } else {
    const std::string& key = first.key();
    // The key "editToolCall" gives the name "edit". A key without that ending part leaves the name
    // empty.
    if (auto at = key.rfind("ToolCall"); at != std::string::npos) name = key.substr(0, at);
    args = read::copy(body, "args");
  }
  // This points into args, so it is valid only until args is replaced or moved below.
  const std::string* path = read::str(args, "path");
  const bool write_tool =
      name == "edit" || name == "write" || name == "delete" || name == "strReplace";
  const std::string subtype = read::text(line, "subtype");
  if (subtype == "started") {
    std::string summary;
    if (path)
      summary = *path;
    else if (auto command = dollar(args, "command"))
      summary = *command;
    else
      summary = truncate_chars(compact(args), 200);
    // Must happen on the started line, since finish_write relies on what was on disk at this
    // point.
    if (write_tool && path) start_write(id, name, *path);
    // Keeps only the path of a write, so the text being written does not go into the event. The
    // new value is built from path before it replaces args; path must not be used after this line.
    if (name == "write") args = Json{{"path", path ? Json(*path) : Json(nullptr)}};
    events.push_back(Event::ToolCall{
        .call_id = id, .name = name, .args = std::move(args), .summary = std::move(summary)});
  } else if (subtype == "completed") {
    const Json result = read::copy(body, "result");
    bool ok;
    std::string text;
    // Having a success member is what makes the call ok. Without one, the error member is shown,
    // or the whole result if there is no error member either.
    if (const Json* success = read::member(result, "success")) {
      ok = true;
      if (const auto* content = read::str(*success, "content")) text = first_line(*content);
    } else {
      ok = false;
      const Json* failure = read::member(result, "error");
      text = truncate_chars(compact(failure ? *failure : result), 300);
    }
    // Text may be empty even on success, for example when the result carries no content, so a word
    // stands in for it in the summary.
    std::string summary = text.empty() ? (ok ? "done" : "failed") : text;
    events.push_back(Event::ToolResult{
        .call_id = id, .ok = ok, .summary = std::move(summary), .output = std::move(text)});
    // Presence is not required here, because "delete" is one of the write tools and leaves no file
    // behind to find.
    finish_write(id, ok, false, events);
  }
}

// --- OpenCode ----------------------------------------------------------------

void StreamParser::opencode_event(const Json& line, Events& events) {
  // Each line's type selects the branch, and most of the data sits in its part object. Error lines
  // are the exception and keep theirs in an error member.
  const std::string type = read::text(line, "type");
  const Json& part = read::object(line, "part");
  if (type == "text") {
    if (const auto* text = read::str(part, "text"); text && !text::trim(*text).empty()) {
      // Later text replaces earlier text, so the last non-blank part ends up as the final answer.
      final_text = *text;
      events.push_back(Event::AssistantText{.text = *text});
    }
  } else if (type == "error") {
    const Json failure = read::copy(line, "error");
    // Looks for the most specific wording first: data.message, then message, then name, and
    // finally the whole error value.
    const std::string* message = read::str(read::object(failure, "data"), "message");
    if (!message) message = read::str(failure, "message");
    if (!message) message = read::str(failure, "name");
    error(truncate_chars(message ? *message : compact(failure), 1500), events);
  } else if (type == "tool_use") {
    opencode_tool_use(part, events);
  } else if (type == "step_finish") {
    ++turns;
    const Json& tokens = read::object(part, "tokens");
    if (!tokens.is_object()) return;
    const Json& cache = read::object(tokens, "cache");
    const auto cost = read::number(part, "cost");
    // Cached tokens count as input and reasoning tokens as output: 100 input, 900 cache read and
    // 50 cache write are stored as 1050. A cost of zero or less is left empty, which keeps it
    // distinct from a reported cost.
    usage.push_back(
        UsageEntry{.cost = cost && *cost > 0 ? cost : std::nullopt,
                   .label = "OpenCode",
                   .input = read::tokens(tokens, "input") + read::tokens(cache, "read") +
                            read::tokens(cache, "write"),
                   .output = read::tokens(tokens, "output") + read::tokens(tokens, "reasoning")});
  }
}

// One line carries both the call and its outcome, so both events are emitted here and no pending
// entry is needed.
void StreamParser::opencode_tool_use(const Json& part, Events& events) {
  const std::string id = read::text(part, "callID");
  const auto* tool_name = read::str(part, "tool");
  const std::string name = tool_name ? *tool_name : "Tool";
  const Json state = read::copy(part, "state");
  Json input = read::copy(state, "input");
  const std::string* path = first_str(input, {"filePath", "file_path", "path"});
  std::string summary;
  if (path)
    summary = *path;
  else if (auto command = dollar(input, "command"))
    summary = *command;
  else if (const auto* pattern = read::str(input, "pattern"))
    summary = *pattern;
  else
    summary = truncate_chars(compact(input), 200);
  // Copied because path points into input, which is replaced or moved away in the next statements,
  // while the file name is still needed at the end.
  const std::optional<std::string> file = path ? std::optional(*path) : std::nullopt;
  if (name == "write") input = Json{{"filePath", file ? Json(*file) : Json(nullptr)}};
  events.push_back(Event::ToolCall{
      .call_id = id, .name = name, .args = std::move(input), .summary = std::move(summary)});
  const auto* status = read::str(state, "status");
  // A missing status counts as success; a status other than "completed" is a failure and takes its
  // text from the error member.
  const bool ok = !status || *status == "completed";
  const std::string text = ok ? read::text(state, "output") : compact(read::copy(state, "error"));
  events.push_back(Event::ToolResult{.call_id = id,
                                     .ok = ok,
                                     .summary = result_summary(text, ok),
                                     .output = truncate_chars(text, 4000)});
  // Nothing was recorded before the tool ran, so there is no telling whether the file is new, and
  // each change is given as "modified".
  if (ok && file && (name == "edit" || name == "write" || name == "patch" || name == "multiedit"))
    file_changed(*file, "modified", events);
}

// --- Grok --------------------------------------------------------------------

void StreamParser::grok_event(const Json& line, Events& events) {
  const std::string type = read::text(line, "type");
  if (type == "text") {
    // Text arrives in pieces and is only collected here. The branches for tool calls, errors and
    // the end flush it first, so that it appears ahead of the event that follows it.
    if (const auto* data = read::str(line, "data")) pending_text += *data;
  } else if (type == "tool_call") {
    flush_gemini_text(events);
    const std::string id = read::text(line, "toolCallId");
    // A repeated announcement of the same call is dropped, so it is shown once and its first check
    // of the file on disk is not overwritten.
    if (!seen.insert(id).second) return;
    const std::string* name = first_str(line, {"toolName", "title"});
    Json args = read::copy(line, "rawInput");
    const std::string* path = first_str(args, {"path", "file_path", "filePath"});
    // When the arguments name no file, the first entry of the locations list is used. The pointer
    // then leads into line rather than into args.
    if (!path)
      if (const Json* locations = read::member(line, "locations");
          locations && locations->is_array() && !locations->empty())
        path = read::str(locations->front(), "path");
    std::string summary;
    if (const auto* title = read::str(line, "title"))
      summary = *title;
    else if (path)
      summary = *path;
    else
      summary = compact(args);
    const std::string kind = read::text(line, "kind");
    // Has to precede the event below, which moves args away and may leave path pointing at nothing
    // usable.
    if (path && (kind == "edit" || kind == "move" || kind == "delete"))
      start_write(id, name ? *name : "Tool", *path);
    events.push_back(Event::ToolCall{.call_id = id,
                                     .name = name ? *name : "Tool",
                                     .args = std::move(args),
                                     .summary = truncate_chars(summary, 200)});
  } else if (type == "tool_call_update") {
    const std::string id = read::text(line, "toolCallId");
    const std::string status = read::text(line, "status");
    // Updates with another status are progress reports. They are skipped, and a pending write
    // stays open until the call completes or fails.
    if (status != "completed" && status != "failed") return;
    const bool ok = status == "completed";
    const std::string text = compact(read::copy(line, "rawOutput"));
    events.push_back(
        Event::ToolResult{.call_id = id,
                          .ok = ok,
                          .summary = !text::trim(text).empty() ? first_line(text) : status,
                          .output = truncate_chars(text, 4000)});
    // As with Cursor, the file need not exist afterwards, since the kinds recorded above include
    // "move" and "delete".
    finish_write(id, ok, false, events);
  } else if (type == "error") {
    flush_gemini_text(events);
    error(truncate_chars(compact(read::copy(line, "message")), 1500), events);
  } else if (type == "end") {
    flush_gemini_text(events);
    // The reported number replaces the count held so far; if it is absent, that count is left as
    // it is.
    if (auto n = read::count(line, "num_turns")) turns = read::turns(*n);
    if (const Json& counts = read::object(line, "usage"); counts.is_object())
      usage.push_back(UsageEntry{.cost = read::number(line, "total_cost_usd"),
                                 .label = "Grok",
                                 .input = read::tokens(counts, "input_tokens") +
                                          read::tokens(counts, "cache_read_input_tokens") +
                                          read::tokens(counts, "cache_creation_input_tokens"),
                                 .output = read::tokens(counts, "output_tokens") +
                                           read::tokens(counts, "reasoning_tokens")});
    // A reason of "end_turn" is the ordinary ending and stays silent; another non-empty reason is
    // passed on as a note.
    if (const auto* reason = read::nonempty(line, "stopReason"); reason && *reason != "end_turn")
      events.push_back(Event::Note{.text = fmt::format("Grok stopped: {}", *reason)});
  }
}

// --- Antigravity -------------------------------------------------------------

void StreamParser::antigravity_event(const Json& line, Events& events) {
  const std::string event = read::text(line, "event");
  if (event == "init") {
    model = read::text(read::object(line, "init"), "model");
    events.push_back(Event::Note{
        .text = fmt::format("Session ready · model {}", model.empty() ? "default" : model)});
  } else if (event == "step_update") {
    antigravity_step(line, events);
  } else if (event == "result") {
    antigravity_result(line, events);
  }
}

// A step can be reported many times while it runs. Its text is collected on each update, its tool
// call is emitted on the first, and its result once the state is DONE.
void StreamParser::antigravity_step(const Json& line, Events& events) {
  const Json& nested = read::object(line, "step_update");
  // The fields may sit in a step_update object or directly on the line, and both forms are read
  // the same way from here on.
  const Json& step = nested.is_object() ? nested : line;
  if (const auto* delta = read::str(step, "text_delta")) pending_text += *delta;
  const Json info = read::copy(step, "tool_info");
  const std::string* found = read::str(info, "name");
  if (!found) found = read::str(step, "tool_name");
  std::string name;
  // A step without a tool name still counts as a tool if its step_type says so. Otherwise it only
  // brought text, which has already been collected, and there is nothing more to do.
  if (found)
    name = *found;
  else if (read::text(step, "step_type") == "tool")
    name = "Tool";
  else
    return;
  const std::string* conversation = read::str(step, "conversation_id");
  if (!conversation) conversation = read::str(line, "conversation_id");
  // Builds the call id from the conversation and the step number, for example "c1:4" for step 4 of
  // c1, so that later updates of the same step find the same call.
  const std::string id = fmt::format("{}:{}", conversation ? *conversation : "",
                                     types::dump(read::copy(step, "step_index")));
  Json params = read::copy(info, "parameters");
  const std::string* path = first_str(
      params, {"TargetFile", "AbsolutePath", "FilePath", "file_path", "filePath", "path", "Path"});
  if (seen.insert(id).second) {
    flush_gemini_text(events);
    std::string summary;
    if (path)
      summary = *path;
    else if (auto command = dollar(params, "CommandLine"))
      summary = *command;
    else
      summary = truncate_chars(compact(params), 200);
    const std::string lower = lower_ascii(name);
    const auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    // Tools are recognized by parts of their lower-cased name: "WriteFile" becomes "writefile",
    // which contains "write", so its target is recorded.
    if (path && (has("write") || has("edit") || has("replace"))) start_write(id, name, *path);
    // For a write, only the path goes into the event. In the other case params is copied, not
    // moved, because path still points into it.
    Json args = path && has("write") ? Json{{"path", *path}} : params;
    events.push_back(Event::ToolCall{.call_id = id,
                                     .name = name,
                                     .args = std::move(args),
                                     .summary = truncate_chars(summary, 200)});
  }
  // Also reached on the first update, so a step that is already DONE then yields its call and its
  // result in one pass.
  if (read::text(step, "state") != "DONE") return;
  const Json* failure = read::member(info, "error");
  // An error member that is present but null still means success.
  const bool ok = !failure || failure->is_null();
  std::string text;
  if (!ok) {
    const auto* message = read::str(*failure, "message");
    text = message ? *message : compact(*failure);
  } else {
    text = read::text(info, "output");
  }
  events.push_back(Event::ToolResult{.call_id = id,
                                     .ok = ok,
                                     .summary = result_summary(text, ok),
                                     .output = truncate_chars(text, 4000)});
  // Here the file must exist for a change to be reported: with root /work, a write to a.txt is
  // reported only if /work/a.txt is there.
  finish_write(id, ok, true, events);
}

void StreamParser::antigravity_result(const Json& line, Events& events) {
  const Json& nested = read::object(line, "result");
  const Json& result = nested.is_object() ? nested : line;
  // The response is taken only when no collected text is waiting; text already in pending_text is
  // kept. This has to be settled before the flush below, which sends out whichever was chosen.
  if (text::trim(pending_text).empty())
    if (const auto* response = read::str(result, "response");
        response && !text::trim(*response).empty())
      pending_text = *response;
  flush_gemini_text(events);
  if (auto n = read::count(result, "num_turns")) turns = read::turns(*n);
  if (const Json& counts = read::object(result, "usage"); counts.is_object())
    usage.push_back(UsageEntry{.label = "Antigravity",
                               .input = read::tokens(counts, "input_tokens"),
                               .output = read::tokens(counts, "output_tokens")});
  const auto* status = read::str(result, "status");
  // A result without a status is taken as a success. Any other state ends in an error, with a
  // general message naming the state when the result gives none.
  const std::string state = status ? *status : "SUCCESS";
  if (state == "SUCCESS") return;
  const auto* message = read::nonempty(result, "error");
  error(truncate_chars(message ? *message : fmt::format("Antigravity ended with status {}.", state),
                       1500),
        events);
}

// --- Gemini CLI --------------------------------------------------------------

void StreamParser::gemini_init(const Json& line, Events& events) {
  model = read::text(line, "model");
  events.push_back(
      Event::Note{.text = "Session ready · model " + (model.empty() ? "default" : model)});
}

void StreamParser::gemini_message(const Json& line) {
  // Messages from other roles are ignored, so that only the assistant's own text is collected.
  if (read::text(line, "role") != "assistant") return;
  if (const auto* content = read::str(line, "content")) pending_text += *content;
}

// Emits the call and, for the two file tools, keeps a pending entry for gemini_tool_result.
// Collected text is flushed first so that it stays ahead of the call.
void StreamParser::gemini_tool_use(const Json& line, Events& events) {
  flush_gemini_text(events);
  const std::string id = read::text(line, "tool_id");
  const auto* tool_name = read::str(line, "tool_name");
  const std::string name = tool_name ? *tool_name : "Tool";
  Json params = read::copy(line, "parameters");
  if (name == "write_file" || name == "replace")
    if (const auto* path = read::str(params, "file_path")) {
      // In these entries flag means that the path lies inside the project, unlike in start_write,
      // where it means that the file existed. They are closed in gemini_tool_result and must not
      // go through finish_write.
      PendingCall call{.name = name, .path = *path};
      // Decides which side of the project border the path is on. With root /work, "../x" and
      // /etc/x count as outside and src/a.cpp as inside, while an absolute path below /work is
      // inside and takes the form that under_root returns. A path with ".." is put outside without
      // being resolved.
      if (path_has_dotdot(*path)) {
        call.flag = false;
      } else if (auto inside = under_root(*path, root); inside && path->starts_with('/')) {
        call.path = text::valid_utf8(*inside);
        call.flag = true;
      } else {
        call.flag = !path->starts_with('/');
      }
      calls[id] = std::move(call);
    }
  std::string summary;
  // The first non-empty member in this order becomes the summary, so a search with both a path and
  // a pattern shows the path.
  for (auto key : {"file_path", "absolute_path", "dir_path", "path", "pattern", "query", "url"})
    if (const auto* value = read::nonempty(params, key)) {
      summary = truncate_chars(*value, 200);
      break;
    }
  // Only run_shell_command gets the "$ " form; another tool with a command member shows all its
  // parameters in compact form.
  if (summary.empty()) {
    if (const auto* command = read::str(params, "command"); command && name == "run_shell_command")
      summary = "$ " + *command;
    else
      summary = truncate_chars(compact(params), 200);
  }
  events.push_back(Event::ToolCall{
      .call_id = id, .name = name, .args = std::move(params), .summary = std::move(summary)});
}

// Emits the result, then settles the pending entry if the call was a file write. Only the exact
// status "success" counts as ok.
void StreamParser::gemini_tool_result(const Json& line, Events& events) {
  const std::string id = read::text(line, "tool_id");
  const bool ok = read::text(line, "status") == "success";
  std::string text;
  // Non-empty output is preferred even for a failed call; the error's message is used when there
  // is none.
  if (const auto* output = read::nonempty(line, "output"))
    text = *output;
  else if (const auto* message = read::str(read::object(line, "error"), "message"))
    text = *message;
  events.push_back(Event::ToolResult{.call_id = id,
                                     .ok = ok,
                                     .summary = result_summary(text, ok),
                                     .output = truncate_chars(text, 4000)});
  auto it = calls.find(id);
  if (it == calls.end()) return;
  PendingCall call = std::move(it->second);
  // Removed before the outcome is looked at, so a failed write leaves nothing pending.
  calls.erase(it);
  if (!ok) return;
  // A write outside the project becomes a note and not a FileChanged event.
  if (!call.flag) {
    events.push_back(Event::Note{.text = "Gemini wrote a file outside the project: " + call.path});
    return;
  }
  // Whether the file is new is read from the tool's own text, not from the disk: "Created file
  // a.txt" contains "creat" once lower-cased and gives "created". The "replace" tool always gives
  // "modified".
  const bool created =
      call.name == "write_file" && lower_ascii(text).find("creat") != std::string::npos;
  events.push_back(Event::FileChanged{.path = call.path, .kind = created ? "created" : "modified"});
}

// Sends out the remaining text, then any error, then the totals. A result without stats ends after
// the error check.
void StreamParser::gemini_result(const Json& line, Events& events) {
  flush_gemini_text(events);
  // The general message is added only if the run is not already marked as failed, so that an
  // earlier and more exact error is not followed by this one.
  if (read::text(line, "status") != "success" && !failed)
    error("Gemini CLI stopped with an error.", events);
  const Json& stats = read::object(line, "stats");
  if (!stats.is_object()) return;
  // For this program the turn count is taken from the number of tool calls in the stats.
  if (auto n = read::count(stats, "tool_calls")) turns = read::turns(*n);
  const auto input = read::tokens(stats, "input_tokens");
  const auto output = read::tokens(stats, "output_tokens");
  usage.push_back(UsageEntry{.input = input, .output = output, .gemini = true});
  events.push_back(Event::Note{.text = fmt::format("Usage: {} tokens in, {} out", input, output)});
}

} // namespace agent::cli
