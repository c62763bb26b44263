/*
 * Turns a run's event records into pieces of evidence and grades them by how far they prove the
 * work. Records go through MeterState::push in log order: file changes become evidence at once,
 * while a shell command waits in commands_ until its result tells whether it passed. The static
 * functions keep no state and grade a given evidence list: stage looks behind the last file
 * change, assess also looks before it, and meter marks the single entries. next_stage is the short
 * cut for one appended record and must agree with a replay of the whole log.
 */
#include "runs/meter.h"

#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "text/text.h"

namespace runs::meter {
namespace {

struct Res {
  // Anchored at the start, so it is meant for one segment of a command line with its prefixes
  // already stripped; "echo cargo test" does not match.
  RE2 test{
      R"(^(?:cargo(?:\s+\+\S+)?\s+(?:test|nextest)|npm\s+(?:run\s+)?test|pnpm\s+(?:run\s+)?test|yarn\s+test|bun\s+test|pytest|go\s+test|swift\s+test|xcodebuild\b.*\btest|vitest|jest|deno\s+test|make\s+test|ctest|rspec|phpunit|mvn\s+test|gradle\s+test)\b)"};
  RE2 build{
      R"(^(?:cargo(?:\s+\+\S+)?\s+(?:build|check|clippy)|npm\s+run\s+build|pnpm\s+(?:run\s+)?build|yarn\s+build|tsc|swift\s+build|xcodebuild|go\s+build|vite\s+build|svelte-check|make|gradle\s+build|mvn\s+(?:package|compile))\b)"};
  RE2 no_run{R"((?:^|\s)(?:--no-run|--collect-only|--listTests|--version|--help|-h)(?:\s|$|=))"};
  RE2 prefix{
      R"(^(?:[A-Za-z_][A-Za-z0-9_]*=\S*|npx(?:\s+-\S+)*|bunx|pnpm\s+exec|uv\s+run|python3?\s+-m|poetry\s+run|env|time)\s+)"};
  RE2 writers{
      R"(\b(?:sed\s+-\S*i|sed\s+--in-place|tee|mv|cp|rm|patch|touch)\b|\bgit\s+(?:checkout|apply|reset|restore|clean|stash)\b|\bcargo\s+fmt\b|\bprettier\b[^|;&]*--write|\bnpm\s+(?:install|i|ci)\b|>)"};
  RE2 quoted{R"("[^"]*"|'[^']*')"};
  // Redirections that create no file, such as "2>&1" or ">/dev/null". They are removed before
  // `writers` runs, because that pattern takes a bare ">" as a write.
  RE2 harmless{R"(\d*>&\d+|\d*>>?\s*/dev/null)"};
  RE2 separators{R"(&&|;|\||\n)"};

  Res() {
    // Fixed texts: a pattern that does not compile is a bug of this file.
    for (const RE2* re :
         {&test, &build, &no_run, &prefix, &writers, &quoted, &harmless, &separators})
      if (!re->ok()) {
        fmt::print(stderr, "[corvanthis] meter pattern does not compile: {}\n", re->error());
        std::abort();
      }
  }
};

const Res& res() {
  static const Res compiled;
  return compiled;
}

re2::StringPiece piece(std::string_view text) {
  return {text.data(), text.size()};
}

// Empties quoted text but keeps the quotes, so operators inside an argument are not taken for
// shell syntax: `git commit -m "a && b"` becomes `git commit -m ""`.
std::string unquoted(std::string_view command) {
  std::string text(command);
  RE2::GlobalReplace(&text, res().quoted, R"("")");
  return text;
}

// `present` separates a missing key from a value that is not text; both return an empty string.
std::string text_member(const types::Json& args, const char* key, bool& present) {
  present = false;
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end()) return {};
  present = true;
  return it->is_string() ? it->get<std::string>() : std::string();
}

enum class Kind { None, Test, Build };

// Classifies a shell command whose result arrived.
Kind classify(std::string_view command) {
  const Res& r = res();
  const std::string text = unquoted(command);
  // After "||" a failing command can still leave a successful exit status, so the result proves
  // nothing.
  if (text.find("||") != std::string::npos) return Kind::None;
  if (RE2::PartialMatch(text, r.no_run)) return Kind::None;
  // A pipeline reports the status of its last command, so "cargo test | tail" says nothing about
  // the tests unless pipefail is set.
  if (text.find('|') != std::string::npos && text.find("set -o pipefail") == std::string::npos)
    return Kind::None;
  bool test = false, build = false;
  // `rest` and the segments cut from it are views into `text`, which must stay unchanged during
  // the loop.
  re2::StringPiece rest = piece(text);
  while (true) {
    re2::StringPiece match;
    std::string_view segment;
    const bool found = r.separators.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1);
    if (found) {
      segment = std::string_view(rest.data(), match.data() - rest.data());
    } else {
      segment = std::string_view(rest.data(), rest.size());
    }
    std::string_view trimmed = text::trim(segment);
    // A segment that succeeds by itself can hide an earlier failure, as in "cargo test; true", so
    // the whole command is dropped.
    if (trimmed == ":" || trimmed == "true" || trimmed == "exit 0") return Kind::None;
    re2::StringPiece input = piece(trimmed);
    // Prefixes can be stacked: "env CI=1 npx jest" loses "env", "CI=1" and "npx" in three rounds
    // and leaves "jest". Each match takes at least one character, so the loop ends.
    while (RE2::Consume(&input, r.prefix)) {
      input = piece(text::trim(std::string_view(input.data(), input.size())));
    }
    if (RE2::PartialMatch(input, r.test)) test = true;
    if (RE2::PartialMatch(input, r.build)) build = true;
    if (!found) break;
    rest.remove_prefix(match.data() + match.size() - rest.data());
  }
  // Test goes first because a command can match both patterns: "make test" is also a "make" build.
  return test ? Kind::Test : build ? Kind::Build : Kind::None;
}

} // namespace

// Quotes are emptied before the search: `grep "a > b" f` is no write, while "echo x > out.txt" is
// one through its ">".
bool writes_files(std::string_view command) {
  std::string text = unquoted(command);
  RE2::GlobalReplace(&text, res().harmless, "");
  return RE2::PartialMatch(text, res().writers);
}

void MeterState::push(const types::AgentEventRecord& record) {
  // Taken before any early return, so `seq` is the record's position in the log even when the
  // records between gave no evidence.
  const std::uint64_t n = count_++;
  auto add = [&](std::string kind, std::string label, bool ok, std::string excerpt) {
    evidence_.push_back({.kind = std::move(kind),
                         .label = std::move(label),
                         .ok = ok,
                         .at = record.at,
                         .excerpt = std::move(excerpt),
                         .seq = n,
                         .stale = false});
  };
  if (const auto* changed = std::get_if<types::AgentEvent::FileChanged>(&record.event)) {
    add("file", fmt::format("{} {}", changed->kind, changed->path), true, {});
  } else if (const auto* call = std::get_if<types::AgentEvent::ToolCall>(&record.event)) {
    const std::string& name = call->name;
    if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "file_change" ||
        name == "NotebookEdit") {
      bool present = false;
      std::string path = text_member(call->args, "file_path", present);
      if (!present) path = text_member(call->args, "path", present);
      add("file", std::string(text::trim(fmt::format("{} {}", name, path))), true, {});
    } else if (name == "Bash" || name == "shell" || name == "run_command") {
      bool present = false;
      std::string command = text_member(call->args, "command", present);
      if (present && call->args.at("command").is_string()) {
        // A possible write counts when the call is made, whatever its result. The command is still
        // kept open below, so "cargo fmt && cargo test" gives a file entry at the call and a test
        // entry, with a higher seq, at the result.
        if (writes_files(command))
          add("file", fmt::format("$ {} (may write files)", text::first_chars(command, 100)), true,
              {});
        commands_[call->call_id] = std::move(command);
      }
    }
  } else if (const auto* result = std::get_if<types::AgentEvent::ToolResult>(&record.event)) {
    if (commands_.empty()) return;
    auto it = commands_.find(result->call_id);
    // Results of other tools, and a second result for the same call, find no open command and add
    // nothing.
    if (it == commands_.end()) return;
    // A call has one result: only open calls are kept, so a long run's
    // commands do not pile up.
    const std::string command = std::move(it->second);
    commands_.erase(it);
    const Kind kind = classify(command);
    if (kind == Kind::None) return;
    std::string_view source = text::trim(result->output);
    if (source.empty()) source = text::trim(result->summary);
    add(kind == Kind::Test ? "test" : "build", std::string(text::first_chars(command, 120)),
        result->ok, std::string(text::first_chars(source, 400)));
  }
}

namespace {

// Evidence is in `seq` order, so the last file change is the last "file"
// entry: the index just after it (0 without one), and whether there is one.
std::pair<std::size_t, bool> after_last_file(std::span<const Evidence> evidence) {
  // `i` is one past the entry looked at, so it can be returned as it is: for test, file, build the
  // file is at index 1 and the result is {2, true}.
  for (std::size_t i = evidence.size(); i > 0; --i)
    if (evidence[i - 1].kind == "file") return {i, true};
  return {0, false};
}

} // namespace

std::string MeterState::stage(std::span<const Evidence> evidence, std::string_view state,
                              types::Harness harness) {
  const auto [from, changed] = after_last_file(evidence);
  // Only proof gathered after the last change counts.
  const auto counted = evidence.subspan(from);
  std::optional<std::size_t> last_test;
  bool built = false;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    if (!counted[i].ok) continue;
    if (counted[i].kind == "test") last_test = i;
    if (counted[i].kind == "build") built = true;
  }
  if (last_test) {
    // Failures before the last passing test are forgiven, but one after it rules out "verified".
    // With a passing build, a passing test and a failed build, last_test is 1, the entry at 2
    // failed and the stage is "tested".
    for (std::size_t i = *last_test + 1; i < counted.size(); ++i)
      if (!counted[i].ok) return "tested";
    if (state == "done" && harness == types::Harness::Vessric) return "verified";
    return "tested";
  }
  return built ? "built" : changed ? "changed" : "planned";
}

std::pair<std::string, bool> MeterState::assess(std::span<const Evidence> evidence,
                                                std::string_view state, types::Harness harness) {
  std::string stage = MeterState::stage(evidence, state, harness);
  if (stage == "tested" || stage == "verified") return {std::move(stage), false};
  const auto [from, changed] = after_last_file(evidence);
  // Without a file change there is nothing that could have outdated earlier proof.
  if (!changed) return {std::move(stage), false};
  // Proof from before the last change went stale.
  const bool built = stage == "built";
  bool stale = false;
  // Stops short of the file entry at from - 1. For a passing test, a file and a passing build,
  // `from` is 2 and the stage "built"; the test at 0 is then stale. An earlier build would not be,
  // since a newer one replaced it.
  for (std::size_t i = 0; i + 1 < from; ++i) {
    const Evidence& e = evidence[i];
    if (e.ok && (e.kind == "test" || (!built && e.kind == "build"))) stale = true;
  }
  return {std::move(stage), stale};
}

Meter MeterState::meter(std::span<const Evidence> evidence, std::string_view state,
                        types::Harness harness) {
  auto [stage, stale] = assess(evidence, state, harness);
  Meter out{.stage = std::move(stage), .stale = stale, .evidence = {}};
  out.evidence.assign(evidence.begin(), evidence.end());
  std::optional<std::uint64_t> last_file;
  for (const auto& e : evidence)
    if (e.kind == "file" && (!last_file || e.seq > *last_file)) last_file = e.seq;
  // These marks are per entry and can differ from `out.stale`: with build, file, build, all
  // passing, the first build is marked although the meter as a whole is not stale.
  if (last_file)
    for (auto& e : out.evidence)
      e.stale = e.kind != "file" && e.ok && e.seq < *last_file;
  return out;
}

std::optional<std::string> MeterState::next_stage(std::string_view stage,
                                                  const types::AgentEventRecord& record,
                                                  std::string_view state, types::Harness harness) {
  // The command that this result answers is in an earlier record, which `stage` does not carry.
  if (std::holds_alternative<types::AgentEvent::ToolResult>(record.event.variant()))
    return std::nullopt;
  MeterState alone;
  alone.push(record);
  // Alone, a record gives file evidence at most, which restarts the proof.
  if (!alone.evidence().empty()) return "changed";
  const bool verifies = state == "done" && harness == types::Harness::Vessric;
  // With no new evidence these three stages stay, since `state` and `harness` matter only once a
  // test has passed.
  if (stage == "planned" || stage == "changed" || stage == "built") return std::string(stage);
  if (stage == "verified") return verifies ? "verified" : "tested";
  if (stage == "tested" && !verifies) return "tested";
  // A tested run that now meets the conditions for "verified" ends here: whether something failed
  // after the last passing test is known from the whole log alone. A stage with an unknown name
  // ends here too.
  return std::nullopt;
}

Meter meter(std::span<const types::AgentEventRecord> events, std::string_view state,
            types::Harness harness) {
  MeterState collector;
  for (const auto& record : events)
    collector.push(record);
  return MeterState::meter(collector.evidence(), state, harness);
}

} // namespace runs::meter
