#include "evals/mine.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "evals/sandbox.h"
#include "evals/workspace.h"
#include "proc/child.h"
#include "proc/temp.h"
#include "store/clock.h"
#include "text/text.h"
#include "types/record.h"

namespace evals::mine {
namespace fs = std::filesystem;
namespace rec = types::record;

namespace {

constexpr auto kDraftFields = std::tuple{
    rec::required("id", &TaskDraft::id),
    rec::required("title", &TaskDraft::title),
    rec::required("objective", &TaskDraft::objective),
    rec::required("check", &TaskDraft::check),
    rec::required("files", &TaskDraft::files),
};

constexpr auto kCheckLimit = std::chrono::seconds(60);

std::string describe(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Writes the whole text to a new file and flushes it to the disk.
std::expected<void, std::string> write_synced(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(describe(errno));
  int error = proc::write_all(fd, text.data(), text.size());
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error != 0) return std::unexpected(describe(error));
  return {};
}

} // namespace

std::mutex save_task_lock::SAVE;

types::Json to_json(const TaskDraft& draft) {
  return rec::write(draft, kDraftFields);
}

bool looks_secret(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string name =
      text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Lengths count characters.
  std::size_t length = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++length;
  if (length < 4) return false;
  if (name.starts_with(".env")) return true;
  for (std::string_view end : {".pem", ".key", ".p12", ".pfx"})
    if (name.ends_with(end)) return true;
  if (length < 6) return false;
  for (std::string_view start :
       {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "credentials", "secrets"})
    if (name.starts_with(start)) return true;
  return false;
}

std::optional<std::string> as_text(std::span<const std::byte> bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (text::valid_utf8(text) != text) return std::nullopt;
  return text;
}

std::string slug(std::string_view line) {
  // Lower-casing gives ASCII only for A-Z, KELVIN SIGN (k) and the capital I
  // with a dot (i and a combining dot); every other character is a separator.
  std::string mapped;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      const char lower = text::ascii_lower(static_cast<char>(c));
      const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
      mapped += keep ? lower : '-';
      ++i;
      continue;
    }
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::string_view sequence = line.substr(i, length);
    if (sequence == "\u212A")
      mapped += 'k';
    else if (sequence == "\u0130")
      mapped += "i-";
    else
      mapped += '-';
    i += length;
  }
  std::string joined;
  for (std::size_t at = 0; at < mapped.size();) {
    std::size_t end = mapped.find('-', at);
    if (end == std::string::npos) end = mapped.size();
    if (end > at) {
      if (!joined.empty()) joined += '-';
      joined.append(mapped, at, end - at);
    }
    at = end + 1;
  }
  if (joined.size() > 40) joined.resize(40);
  joined.resize(text::ascii_trim_end(joined, "-").size());
  return joined;
}

std::expected<Task, std::string> build_task(const TaskDraft& draft) {
  std::size_t total = 0;
  for (const auto& [path, content] : draft.files)
    total += content.size();
  if (total > kDraftLimit)
    return std::unexpected(fmt::format("The files add up to {:.1f} MB; the limit is {} MB.",
                                       static_cast<double>(total) / (1024.0 * 1024.0),
                                       kDraftLimit / (1024 * 1024)));
  for (const auto& [path, content] : draft.files)
    if (content.find('\0') != std::string::npos)
      return std::unexpected(fmt::format("{} is not a text file.", path));
  Task task{.id = std::string(text::trim(draft.id)),
            .title = std::string(text::trim(draft.title)),
            .objective = std::string(text::trim(draft.objective)),
            .files = draft.files,
            .check = std::string(text::trim(draft.check))};
  if (task.title.empty()) task.title = task.id;
  const Suite one{.name = "my-tasks", .version = 1, .tasks = {task}};
  if (auto read = parse_suite(types::dump(to_json(one))); !read)
    return std::unexpected(std::move(read.error()));
  return task;
}

std::expected<CheckOutcome, std::string> test_check(const Task& task) {
  auto folder = proc::temp::Entry::make(proc::temp::kCheckTest, sandbox::system_temp());
  if (!folder) return std::unexpected(fmt::format("Could not write the files: {}", folder.error()));
  if (auto written = write_workspace(folder->path(), task); !written)
    return std::unexpected(fmt::format("Could not write the files: {}", written.error()));
  return run_check(folder->path(), task.check, kCheckLimit);
}

std::expected<Saved, std::string> save_task(const fs::path& data_dir, const Task& task) {
  const fs::path path = my_tasks_path(data_dir);
  std::lock_guard lock(save_task_lock::SAVE);
  Suite suite{.name = "my-tasks", .version = 1, .tasks = {}};
  // Whatever is at the path is read by the suite reader, which refuses a FIFO.
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT)
    return std::unexpected(fmt::format("Could not read {}: {}", path.string(), describe(errno)));
  if (exists) {
    auto loaded = load_suite_file(path.string());
    if (!loaded && loaded.error().starts_with("Could not read "))
      return std::unexpected(std::move(loaded.error()));
    if (!loaded)
      return std::unexpected(fmt::format("{} could not be read, so nothing was saved: {}",
                                         path.string(), loaded.error()));
    suite = std::move(*loaded);
  }
  for (const auto& existing : suite.tasks)
    if (existing.id == task.id)
      return std::unexpected(fmt::format("{} already has a task with the id {}. Choose another id.",
                                         "my-tasks", debug_quoted(task.id)));
  suite.tasks.push_back(task);
  const std::string text = types::dump_indented(to_json(suite), 2);
  if (text.size() > kSuiteFileLimit)
    return std::unexpected(fmt::format(
        "Your task list would be larger than {} MB; remove a task first.", kSuiteFileLimit >> 20));
  if (auto again = parse_suite(text); !again) return std::unexpected(std::move(again.error()));

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not create {}: {}", path.parent_path().string(), ec.message()));
  const fs::path temp = path.parent_path() / fmt::format("my-tasks.{}.tmp", store::new_uuid());
  auto written = write_synced(temp, text);
  if (written && std::rename(temp.c_str(), path.c_str()) != 0)
    written = std::unexpected(describe(errno));
  if (!written) {
    fs::remove(temp, ec);
    return std::unexpected(fmt::format("Could not write {}: {}", path.string(), written.error()));
  }
  return Saved{.path = path, .tasks = suite.tasks.size()};
}

} // namespace evals::mine

namespace types {
template <> std::expected<evals::mine::TaskDraft, std::string> read(const Json& value) {
  return record::read<evals::mine::TaskDraft>(value, {.name = "TaskDraft"},
                                              evals::mine::kDraftFields);
}
} // namespace types
