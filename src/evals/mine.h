// Task authoring: a draft task from the front end, the rules that turn it
// into a task of the user's suite, trying its check in a throwaway folder,
// and appending it to "my-tasks.json".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "evals/check.h"
#include "evals/suite.h"
#include "types/json.h"

namespace evals::mine {

inline constexpr std::size_t kDraftLimit = 2 * 1024 * 1024;

struct TaskDraft {
  std::string id;
  std::string title;
  std::string objective;
  std::string check;
  std::map<std::string, std::string> files;
};
types::Json to_json(const TaskDraft& draft);

// The file name (after the last "/"), lower-cased, looks like a key or
// credentials file.
bool looks_secret(std::string_view path);
// Bytes without a zero byte that are valid UTF-8.
std::optional<std::string> as_text(std::span<const std::byte> bytes);
// A task id from a line: lower-cased, separators folded to single "-", at
// most 40 characters, no "-" at either end; possibly empty.
std::string slug(std::string_view line);

// The task a draft stands for, validated by the suite reader.
std::expected<Task, std::string> build_task(const TaskDraft& draft);

// Writes the draft's files into a fresh "corvanthis-checktest-<uuid>" folder
// of the temporary folder, runs its check there for up to 60 s and removes
// the folder. Blocks: run it on the blocking pool.
std::expected<CheckOutcome, std::string> test_check(const Task& task);

struct Saved {
  std::filesystem::path path;
  std::size_t tasks = 0;
};
// Appends the task to the user's suite, read and replaced under `SAVE`.
std::expected<Saved, std::string> save_task(const std::filesystem::path& data_dir,
                                            const Task& task);

} // namespace evals::mine

namespace evals::mine::save_task_lock {
// Held from reading the suite file to replacing it.
extern std::mutex SAVE;
} // namespace evals::mine::save_task_lock

namespace types {
template <> std::expected<evals::mine::TaskDraft, std::string> read(const Json& value);
} // namespace types
