// The parser's core: one line, its dispatch by the kinds of line the harness's
// reader holds, and the helpers every format uses.
#include "agent/cli/parser.h"

#include <filesystem>

#include <fmt/format.h>

#include "agent/cli/harnesses.h"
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
  // Doubled, leading and trailing slashes yield no component: "/a//b/" gives "a" and "b". `end` is
  // clamped to the size, so the last component needs no slash after it and the loop stops once
  // `start` passes the end.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only a whole component counts, so "a..b" passes and "a/../b" does not.
bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

bool present(const std::filesystem::path& path) {
  // The `error_code` overload keeps an unreadable path from throwing; it simply counts as not
  // present.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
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
  // Comparing components rather than characters keeps "/work/app2" from passing as part of
  // "/work/app". For "/work/app/src/a.cpp" the result is "src/a.cpp", and for the root itself it
  // is an empty string, not a missing value. Nothing is resolved, so callers must deal with ".."
  // first.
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

std::string result_summary(const std::string& text, bool ok) {
  if (!text::trim(text).empty()) return first_line(text);
  return ok ? "done" : "failed";
}

// A line that is not a JSON object, including a bare number or array, is kept in `tail` and shown
// as a note. It does not mark the run failed.
Events StreamParser::feed(std::string_view raw) {
  Events events;
  const std::string_view line = text::trim(raw);
  if (line.empty()) return events;
  const Json value = types::parse_or_discarded(line);
  if (!value.is_object()) {
    tail.push_back(truncate_chars(line, 300));
    if (tail.size() > 8) tail.pop_front();
    // A harness may supply its own wording for a plain line; without that function, or when it
    // returns nothing, the line itself is shown.
    const auto plain_note = descriptor(harness).plain_note;
    auto note = plain_note ? plain_note(line) : std::nullopt;
    events.push_back(Event::Note{.text = note ? std::move(*note) : truncate_chars(line, 500)});
    return events;
  }
  object(value, events);
  return events;
}

void StreamParser::object(const Json& line, Events& events) {
  const std::string* found = read::str(line, descriptor(harness).key);
  if (!found) return;
  const std::string_view type = *found;
  // The first kind that matches takes the line and ends the search, so a kind with a `when` test
  // or a longer prefix must stand before a more general one. A line that matches none gives no
  // event.
  for (const auto& kind : reader(harness))
    if ((kind.prefix ? type.starts_with(kind.type) : type == kind.type) &&
        (!kind.when || kind.when(line))) {
      kind.read(*this, line, events);
      return;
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
  // A null `message` is treated like a missing one, and the text then comes from `error`.
  const std::string text =
      message && !message->is_null() ? compact(*message) : compact(read::copy(line, "error"));
  error(truncate_chars(text, 1500), events);
}

void StreamParser::error(std::string message, Events& events) {
  // `failed` is set before the comparison, so a repeated message still marks the run. Only the
  // latest message is compared: A, A, B, A gives three events.
  failed = true;
  if (message == last_error) return;
  last_error = message;
  events.push_back(Event::Error{.message = std::move(message)});
}

void StreamParser::file_changed(std::string_view path, std::string kind, Events& events) {
  std::optional<std::string> reported;
  // A path with ".." is never resolved, so it is reported as outside wherever it leads. A relative
  // path is taken as relative to the root and kept as written; an absolute one must lie under the
  // root.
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

void StreamParser::flush_text(Events& events) {
  // The buffer is emptied even when its text is blank, so a second call emits nothing and blank
  // text cannot leak into the next answer.
  std::string text = std::exchange(pending_text, std::string());
  if (text::trim(text).empty()) return;
  final_text = text;
  events.push_back(Event::AssistantText{.text = std::move(text)});
}

void StreamParser::start_write(const std::string& id, std::string name, std::string path) {
  // Joining an absolute path to `root` gives that absolute path, so both forms work. This must run
  // before the tool writes, or a new file would look like an existing one.
  const bool existed = present(std::filesystem::path(root) / path) || present(path);
  calls[id] = PendingCall{.name = std::move(name), .path = std::move(path), .flag = existed};
}

void StreamParser::finish_write(const std::string& id, bool ok, bool only_if_present,
                                Events& events) {
  // An unknown id is ignored, so harnesses can call this for each result, not just for writes. The
  // entry is removed before `ok` is looked at, so a failed write leaves nothing behind and no
  // write is reported twice.
  auto it = calls.find(id);
  if (it == calls.end()) return;
  PendingCall call = std::move(it->second);
  calls.erase(it);
  if (!ok) return;
  if (only_if_present && !present(std::filesystem::path(root) / call.path)) return;
  file_changed(call.path, call.flag ? "modified" : "created", events);
}

} // namespace agent::cli
