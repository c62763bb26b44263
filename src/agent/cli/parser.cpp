// The parser's core: one line, the shared dispatch, the helpers every format
// uses, and Claude Code's stream-json output.
#include "agent/cli/parser.h"

#include <fmt/format.h>

#include "agent/cli/read.h"
#include "agent/harness.h"
#include "agent/text.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Harness;
using types::Json;
using Event = types::AgentEvent;

namespace {

// Path components without empty ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

} // namespace

std::string tail_text(const std::deque<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += (text.empty() ? "" : " ") + line;
  return lower_ascii(text);
}

// The path relative to `root` when it lies under it (component-wise).
std::optional<std::string> under_root(std::string_view path, std::string_view root) {
  const auto parts = components(path);
  const auto base = components(root);
  if (base.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (parts[i] != base[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = base.size(); i < parts.size(); ++i)
    rest += (rest.empty() ? "" : "/") + std::string(parts[i]);
  return rest;
}
bool path_has_dotdot(std::string_view path) {
  return has_dotdot(path);
}

StreamParser::StreamParser(Harness harness, bool local, std::string root)
    : root(std::move(root)), local(local), harness(harness) {}

std::string compact(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return types::dump(value);
}

std::string first_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text::trim(text.substr(start, end - start));
    if (!line.empty()) return truncate_chars(line, 120);
    start = end + 1;
  }
  return {};
}

std::string claude_summary(std::string_view name, const Json& input) {
  auto field_or_input = [&](const char* key) {
    if (const auto* s = read::str(input, key)) return *s;
    return compact(input);
  };
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" ||
      name == "NotebookEdit")
    return field_or_input("file_path");
  if (name == "Glob" || name == "Grep") return field_or_input("pattern");
  if (name == "Bash") return "$ " + read::text(input, "command");
  return truncate_chars(compact(input), 200);
}

bool gemini_account_moved(const std::deque<std::string>& lines) {
  const std::string text = tail_text(lines);
  return text.find("ineligibletier") != std::string::npos ||
         text.find("this client is no longer supported") != std::string::npos;
}

bool gemini_auth_problem(const std::deque<std::string>& lines) {
  const std::string text = tail_text(lines);
  for (const char* phrase : {"error authenticating", "ineligibletier", "please set an auth method",
                             "not logged in", "login required"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

Events StreamParser::feed(std::string_view raw) {
  Events events;
  const std::string_view line = text::trim(raw);
  if (line.empty()) return events;
  const Json value = types::parse_or_discarded(line);
  if (!value.is_object()) {
    tail.push_back(truncate_chars(line, 300));
    if (tail.size() > 8) tail.pop_front();
    const std::string lower = lower_ascii(line);
    if (harness == Harness::Antigravity && (lower.find("permission") != std::string::npos ||
                                            lower.find("denied") != std::string::npos))
      events.push_back(Event::Note{
          .text = fmt::format("Antigravity refused an action: {}", truncate_chars(line, 480))});
    else
      events.push_back(Event::Note{.text = truncate_chars(line, 500)});
    return events;
  }
  switch (harness) {
  case Harness::Cursor:
    cursor_event(value, events);
    break;
  case Harness::OpenCode:
    opencode_event(value, events);
    break;
  case Harness::Grok:
    grok_event(value, events);
    break;
  case Harness::Antigravity:
    antigravity_event(value, events);
    break;
  default:
    shared_object(value, events);
  }
  return events;
}

void StreamParser::shared_object(const Json& line, Events& events) {
  const std::string* type = read::str(line, "type");
  if (!type) return;
  if (*type == "system") {
    if (read::text(line, "subtype") == "init") claude_init(line, events);
  } else if (*type == "assistant") {
    claude_assistant(line, events);
  } else if (*type == "user") {
    claude_user(line, events);
  } else if (*type == "result") {
    const Json* subtype = read::member(line, "subtype");
    if ((!subtype || subtype->is_null()) && read::str(line, "status"))
      gemini_result(line, events);
    else
      claude_result(line, events);
  } else if (*type == "init") {
    gemini_init(line, events);
  } else if (*type == "message") {
    gemini_message(line);
  } else if (*type == "tool_use") {
    gemini_tool_use(line, events);
  } else if (*type == "tool_result") {
    gemini_tool_result(line, events);
  } else if (*type == "error") {
    error_event(line, events);
  } else if (*type == "turn.completed" || *type == "turn.failed") {
    codex_turn(*type, line, events);
  } else if (type->starts_with("item.")) {
    codex_item(*type, read::copy(line, "item"), events);
  }
}

void StreamParser::error_event(const Json& line, Events& events) {
  const std::string severity = read::text(line, "severity");
  if (severity == "info" || severity == "warning") {
    events.push_back(
        Event::Note{.text = truncate_chars(compact(read::copy(line, "message")), 500)});
    return;
  }
  const Json* message = read::member(line, "message");
  const std::string text =
      message && !message->is_null() ? compact(*message) : compact(read::copy(line, "error"));
  error(truncate_chars(text, 1500), events);
}

void StreamParser::error(std::string message, Events& events) {
  failed = true;
  if (message == last_error) return;
  last_error = message;
  events.push_back(Event::Error{.message = std::move(message)});
}

void StreamParser::file_changed(std::string_view path, std::string kind, Events& events) {
  std::optional<std::string> reported;
  if (!has_dotdot(path)) {
    if (path.starts_with('/'))
      reported = under_root(path, root);
    else
      reported = std::string(path);
  }
  if (reported)
    events.push_back(Event::FileChanged{.path = std::move(*reported), .kind = std::move(kind)});
  else
    events.push_back(Event::Note{.text = fmt::format("{} wrote a file outside the project: {}",
                                                     harness_name(harness), path)});
}

void StreamParser::flush_gemini_text(Events& events) {
  std::string text = std::exchange(pending_text, std::string());
  if (text::trim(text).empty()) return;
  final_text = text;
  events.push_back(Event::AssistantText{.text = std::move(text)});
}

void StreamParser::claude_init(const Json& line, Events& events) {
  const std::string* name = read::str(line, "model");
  model = name ? *name : std::string();
  std::string tools;
  if (const Json* list = read::member(line, "tools"); list && list->is_array())
    for (const auto& tool : *list)
      if (tool.is_string()) tools += (tools.empty() ? "" : ", ") + tool.get<std::string>();
  if (tools.empty()) tools = "none";
  std::string skills;
  if (const Json* list = read::member(line, "skills"); list && list->is_array())
    skills = fmt::format(" · {} skills", list->size());
  events.push_back(Event::Note{.text = fmt::format("Session ready · model {} · tools {}{}",
                                                   name ? *name : "default", tools, skills)});
  if (const Json* servers = read::member(line, "mcp_servers"); servers && servers->is_array())
    for (const auto& server : *servers) {
      const std::string* server_name = read::str(server, "name");
      const std::string* status = read::nonempty(server, "status");
      events.push_back(
          Event::Note{.text = fmt::format("MCP server {}: {}", server_name ? *server_name : "?",
                                          status ? *status : "unknown")});
    }
}

void StreamParser::claude_assistant(const Json& line, Events& events) {
  const Json* content = read::member(read::object(line, "message"), "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    const std::string* type = read::str(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const auto* text = read::nonempty(block, "text")) {
        final_text = *text;
        events.push_back(Event::AssistantText{.text = *text});
      }
    } else if (*type == "thinking") {
      if (const auto* text = read::nonempty(block, "thinking"))
        events.push_back(Event::Thinking{.text = *text});
    } else if (*type == "tool_use") {
      const std::string* name = read::str(block, "name");
      const std::string tool = name ? *name : "Tool";
      Json input = read::copy(block, "input");
      std::string summary = claude_summary(tool, input);
      events.push_back(Event::ToolCall{.call_id = read::text(block, "id"),
                                       .name = tool,
                                       .args = std::move(input),
                                       .summary = std::move(summary)});
    }
  }
}

void StreamParser::claude_user(const Json& line, Events& events) {
  const Json* content = read::member(read::object(line, "message"), "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    if (read::text(block, "type") != "tool_result") continue;
    std::string output;
    if (const Json* body = read::member(block, "content")) {
      if (body->is_string()) {
        output = body->get<std::string>();
      } else if (body->is_array()) {
        bool first = true;
        for (const auto& piece : *body)
          if (const auto* text = read::str(piece, "text")) {
            output += (first ? "" : "\n") + *text;
            first = false;
          }
      }
    }
    const Json* is_error = read::member(block, "is_error");
    const bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
    events.push_back(Event::ToolResult{.call_id = read::text(block, "tool_use_id"),
                                       .ok = ok,
                                       .summary = first_line(output),
                                       .output = truncate_chars(output, 4000)});
  }
}

void StreamParser::claude_result(const Json& line, Events& events) {
  if (auto n = read::count(line, "num_turns")) turns = read::turns(*n);
  const Json* is_error = read::member(line, "is_error");
  const std::string* subtype = read::str(line, "subtype");
  if ((is_error && is_error->is_boolean() && is_error->get<bool>()) ||
      (subtype && subtype->starts_with("error"))) {
    const std::string* result = read::str(line, "result");
    const std::string message =
        result ? *result : fmt::format("Claude Code stopped: {}", subtype ? *subtype : "error");
    error(truncate_chars(message, 1500), events);
  } else if (const auto* result = read::nonempty(line, "result")) {
    final_text = *result;
  }
  const auto cost = read::number(line, "total_cost_usd");
  if (cost && !local)
    events.push_back(
        Event::Note{.text = fmt::format("Usage: ${:.4f} reported by Claude Code", *cost)});
  const Json& counts = read::object(line, "usage");
  if (cost || (counts.is_object() && !counts.empty()))
    usage.push_back(UsageEntry{.cost = local ? std::nullopt : cost,
                               .input = read::tokens(counts, "input_tokens") +
                                        read::tokens(counts, "cache_read_input_tokens") +
                                        read::tokens(counts, "cache_creation_input_tokens"),
                               .output = read::tokens(counts, "output_tokens"),
                               .claude = true});
}

} // namespace agent::cli
