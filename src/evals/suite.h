// Evaluation suites: the suite file format and its strict reader, the
// built-in suite "core", the user's own suite file, and which files of a task
// are protected from the agent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/json.h"

namespace evals {

struct Task {
  std::string id;
  std::string title;
  std::string objective;
  std::map<std::string, std::string> files; // relative path to content, byte order
  std::string check;
  std::uint32_t max_steps = 20;
  std::uint64_t timeout_secs = 600;
  std::vector<std::string> protected_; // written as "protected"

  // The files the check names as whole words (bare, with "./", or quoted),
  // then `protected`, sorted, without repeats.
  std::vector<std::string> protected_paths() const;
};

struct Suite {
  std::string name;
  std::uint32_t version = 0;
  std::vector<Task> tasks;
};

// Members in declaration order, `protected` last.
types::Json to_json(const Task& task);
types::Json to_json(const Suite& suite);

// Reads a suite file's text and applies every rule in order; the first
// fault is the one sentence.
std::expected<Suite, std::string> parse_suite(std::string_view text);
// The largest suite file read: 64 MB.
inline constexpr std::size_t kSuiteFileLimit = 64 * 1024 * 1024;
// Reads the file at the trimmed path; "Could not read {path as given}: {}".
// A regular file only (opened without blocking, so a FIFO is refused at
// once), of at most `kSuiteFileLimit` bytes.
std::expected<Suite, std::string> load_suite_file(std::string_view path);

// The built-in suite's text and the suite it reads as.
std::string_view core_suite_text();
Suite core_suite();

// A value in its debug form: in double quotes, with \", \\, \n, \r, \t and
// other control characters escaped (`\u{1b}`).
std::string debug_quoted(std::string_view text);

// A safe relative path: not empty, not absolute, no "..", no leading ".".
bool safe_relative(std::string_view path);

} // namespace evals

namespace evals::mine {
// <data dir>/evals/my-tasks.json
std::filesystem::path my_tasks_path(const std::filesystem::path& data_dir);
} // namespace evals::mine

namespace evals::runner {

struct SuiteInfo {
  std::string name;
  std::uint32_t version = 0;
  std::string source;                                     // "core" or the file's path
  std::vector<std::pair<std::string, std::string>> tasks; // id, title
  std::optional<std::string> error;
};
types::Json to_json(const SuiteInfo& info);
SuiteInfo info(const Suite& suite, std::string source);

} // namespace evals::runner
