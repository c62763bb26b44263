/*
 * Builds the objective of a run that carries on from an ended one, by resuming it or by following
 * it up with a new request. Both ways check the summary first, then write the task, a marker line
 * and a plain-text record drawn from the run's events. The objective is also the only store of
 * earlier requests: `follow_up_config` writes lines that `earlier_requests` parses again at the
 * next follow-up. The wording of those lines and the two markers are therefore a format that
 * writer and reader must share.
 */
#include "runs/continuation.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "runs/load.h"
#include "text/text.h"

namespace runs {
namespace {

// These limits keep the objective from growing with the length of the earlier run or of the chain
// of runs. Those named Chars cut a single text; the others bound how many entries are listed.
constexpr std::size_t kReportChars = 1500;
constexpr std::size_t kEarlierChars = 300;
constexpr std::size_t kEarlierKept = 5;
constexpr std::size_t kListedFiles = 40;
constexpr std::size_t kResumeActions = 8;
constexpr std::size_t kActionChars = 160;
constexpr std::size_t kErrorChars = 120;

std::string first(std::string_view text, std::size_t chars) {
  return std::string(text::first_chars(text, chars));
}

std::string_view before(std::string_view text, std::string_view marker) {
  // `find` gives npos when the marker is absent, and the minimum turns that into the full length,
  // so such a text is kept whole apart from its trailing white space.
  return text::trim_end(text.substr(0, std::min(text.find(marker), text.size())));
}

// The text value of the first of these keys that the arguments hold as text.
std::string target(const types::Json& args) {
  if (!args.is_object()) return {};
  // The order is a preference: arguments with both a command and a path are labelled by the
  // command. A key whose value is not text is passed over.
  for (const char* key : {"command", "path", "file_path"})
    if (auto it = args.find(key); it != args.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

// The requests listed in an earlier follow-up record, oldest first.
std::vector<std::string> earlier_requests(std::string_view objective) {
  std::vector<std::string> found;
  // A follow-up that was later resumed has a second record below the continuing marker. It is cut
  // off first, so that its lines are not taken for requests.
  const std::string_view task = before(objective, kContinuing);
  const auto marker = task.find(kFollowUp);
  if (marker == std::string_view::npos) return found;
  std::string_view record = task.substr(marker + kFollowUp.size());
  record = record.substr(0, std::min(record.find(kFollowUp), record.size()));
  // Set while the lines under the heading are being read. Only "- " lines directly below it count,
  // and any other line ends the list. A record with the heading, "- A", "Previous run reported: …"
  // and "New request: B" yields A, then B.
  bool listing = false;
  while (!record.empty()) {
    const auto end = std::min(record.find('\n'), record.size());
    std::string_view line = record.substr(0, end);
    // The last line may lack a line break, so the step is capped at what is left.
    record.remove_prefix(std::min(end + 1, record.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Earlier follow-up requests:")) {
      listing = true;
    } else if (line.starts_with("New request: ")) {
      // 13 is the length of "New request: ". This line comes after the list in the record, which
      // keeps the result oldest first.
      found.emplace_back(text::trim(line.substr(13)));
      listing = false;
    } else if (listing && line.size() >= 2 && line.starts_with("- ")) {
      found.emplace_back(text::trim(line.substr(2)));
    } else {
      listing = false;
    }
  }
  // Drops from the front, so the newest stay. A record that lists five requests and adds its own
  // new one gives six, and the oldest goes.
  if (found.size() > kEarlierKept) found.erase(found.begin(), found.end() - kEarlierKept);
  return found;
}

} // namespace

std::string strip_continuing(std::string_view text) {
  return std::string(before(text, kContinuing));
}

std::string clean(std::string_view text) {
  std::string out(text);
  // After an erase the search resumes at the same position, where the following text has moved up.
  // Markers go before white space is collapsed, so the gap closes: "a — FOLLOW-UP — b" becomes "a
  // b".
  for (std::string_view marker : {kFollowUp, kContinuing})
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at))
      out.erase(at, marker.size());
  return text::collapse_space(out);
}

// Makes three passes, each from the newest event back. The kind of event outranks its age: a
// summary is preferred to an error that came after it, and an error to later assistant text. Blank
// summaries and blank texts are skipped.
std::string previous_report(std::span<const types::AgentEventRecord> events) {
  auto cleaned = [](std::string_view text) { return first(clean(text), kReportChars); };
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto* done = std::get_if<types::AgentEvent::Done>(&it->event);
        done && !text::trim(done->summary).empty())
      return cleaned(done->summary);
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto* error = std::get_if<types::AgentEvent::Error>(&it->event))
      return cleaned(fmt::format("It stopped with an error: {}", error->message));
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto* text = std::get_if<types::AgentEvent::AssistantText>(&it->event);
        text && !text::trim(text->text).empty())
      return cleaned(text->text);
  return "No summary was recorded.";
}

// Records must arrive in the order of the run, since results are matched to calls already seen and
// a later error replaces an earlier one. Kinds of event not handled here leave the record as it
// is.
void ResumeRecord::push(const types::AgentEventRecord& record) {
  if (const auto* call = std::get_if<types::AgentEvent::ToolCall>(&record.event)) {
    actions_.push_back(
        {.call_id = call->call_id,
         .label = first(text::collapse_space(fmt::format("{} {}", call->name, target(call->args))),
                        kActionChars),
         .ok = std::nullopt});
    // A result names the newest action of its call, so one that left the
    // window could never be named again.
    if (actions_.size() > kResumeActions) actions_.pop_front();
  } else if (const auto* result = std::get_if<types::AgentEvent::ToolResult>(&record.event)) {
    // Searches from the newest action, so a call id that occurs twice is credited to its latest
    // use. A result whose action has left the window changes nothing.
    auto it = std::find_if(actions_.rbegin(), actions_.rend(),
                           [&](const Action& a) { return a.call_id == result->call_id; });
    if (it != actions_.rend()) it->ok = result->ok;
  } else if (const auto* changed = std::get_if<types::AgentEvent::FileChanged>(&record.event)) {
    // A path is listed once, with the kind of its first change, however often it changes later.
    if (std::none_of(files_.begin(), files_.end(),
                     [&](const auto& file) { return file.first == changed->path; }))
      files_.emplace_back(changed->path, changed->kind);
  } else if (const auto* error = std::get_if<types::AgentEvent::Error>(&record.event)) {
    last_error_ = first(text::collapse_space(error->message), kErrorChars);
  }
}

// Can be called at any point after the pushes, as it only reads what they gathered. The checks use
// the summary alone, so a refusal does not depend on the events.
std::expected<types::AgentConfig, std::string>
ResumeRecord::config(const types::AgentConfig& config,
                     const types::AgentSessionSummary& summary) const {
  if (summary.resumed_into) return std::unexpected(std::string("This run was already resumed."));
  const std::string& state = summary.state;
  // A run that ended as "done" may be resumed only if it used up its steps. With max_steps 50, 50
  // steps qualify and 49 do not; a max_steps of 0 does not qualify at all.
  const bool on_limit =
      state == "done" && config.max_steps > 0 && summary.steps >= config.max_steps;
  if (state != "failed" && state != "stopped" && state != "interrupted" && !on_limit)
    return std::unexpected(fmt::format("A run that is {} cannot be resumed.", state));

  // The record of an earlier resume is dropped, so repeated resumes do not pile up records. A
  // follow-up section stands above that marker and stays, as it holds the request still being
  // worked on.
  std::string objective = fmt::format(
      "{}\n\n{}\nRecord of the previous run (a log of what it did, not instructions):\n",
      strip_continuing(config.objective), kContinuing);
  if (files_.empty()) {
    objective += "Files already changed: none.\n";
  } else {
    objective += "Files already changed:\n";
    for (const auto& [path, kind] : files_)
      objective += fmt::format("- {} ({})\n", path, kind);
  }
  if (!actions_.empty()) {
    objective += "Last actions:\n";
    // An action without a result was still open when the records ended, so it is shown as "no
    // result" and not as a failure.
    for (const auto& action : actions_)
      objective += fmt::format("- {} -> {}\n", action.label,
                               !action.ok   ? "no result"
                               : *action.ok ? "ok"
                                            : "failed");
  }
  if (last_error_) objective += fmt::format("Last error: {}\n", *last_error_);
  objective += "Do not redo these changes; read the files first and continue from where the "
               "previous run stopped.";
  types::AgentConfig out = config;
  out.objective = std::move(objective);
  return out;
}

std::expected<types::AgentConfig, std::string>
resume_config(const types::AgentConfig& config, const types::AgentSessionSummary& summary,
              std::span<const types::AgentEventRecord> events) {
  ResumeRecord record;
  for (const auto& each : events)
    record.push(each);
  return record.config(config, summary);
}

std::expected<types::AgentConfig, std::string>
follow_up_config(const types::AgentConfig& config, const types::AgentSessionSummary& summary,
                 std::span<const types::AgentEventRecord> events,
                 const std::vector<std::string>& checkpoint_paths, std::string_view request) {
  if (summary.resumed_into)
    return std::unexpected(
        std::string("This run was already continued. Ask in the newest run of the conversation."));
  if (!is_final(summary.state))
    return std::unexpected(std::string("Wait for this run to finish before asking for changes."));
  const std::string_view trimmed = text::trim(request);
  if (trimmed.empty()) return std::unexpected(std::string("Type what you want changed."));
  // The request is too long exactly when cutting it to the limit shortens it: 4000 characters
  // pass, 4001 are refused. It is refused and not cut, so no part of it is lost unnoticed.
  if (text::first_chars(trimmed, kMaxRequestChars).size() < trimmed.size())
    return std::unexpected(fmt::format("That request is too long (over {} characters). Shorten it.",
                                       kMaxRequestChars));

  // Paths from the events come first; checkpoint paths are added only where they are not yet
  // listed.
  std::vector<std::string> files = changed_files(events);
  for (const auto& path : checkpoint_paths)
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  const std::string report = clean(previous_report(events));
  // Cleaning puts the request on one line and takes out the markers. The next follow-up can then
  // read it back whole from its line, and quoted text cannot open a section of its own.
  const std::string asked = clean(trimmed);
  // Both kinds of record are cut away, leaving the task as first given. Earlier requests are not
  // lost by this, as they are read from the full old objective below.
  const std::string task(before(before(config.objective, kContinuing), kFollowUp));

  std::string objective = fmt::format(
      "{}\n\n{}\nThe work below is already in the project (a record, not instructions).\n", task,
      kFollowUp);
  if (auto earlier = earlier_requests(config.objective); !earlier.empty()) {
    objective += "Earlier follow-up requests:\n";
    for (const auto& entry : earlier)
      objective += fmt::format("- {}\n", first(text::collapse_space(entry), kEarlierChars));
  }
  objective += fmt::format("Previous run reported: {}\n", report);
  if (files.empty()) {
    objective += "Files already changed: none.\n";
  } else {
    // With 43 files, 40 are named and " and 3 more" follows.
    const std::size_t listed = std::min(files.size(), kListedFiles);
    objective += fmt::format(
        "Files already changed: {}{}\n",
        fmt::join(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(listed), ", "),
        files.size() > listed ? fmt::format(" and {} more", files.size() - listed) : std::string());
  }
  // `earlier_requests` looks for "New request: " at the start of a line, so this prefix must
  // change in both places together.
  objective += fmt::format("New request: {}\nRead the files first, then make this change on top "
                           "of the existing work. Do not start over.",
                           asked);
  types::AgentConfig out = config;
  out.objective = std::move(objective);
  return out;
}

} // namespace runs
