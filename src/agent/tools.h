// The built-in agent's own tools: the file and search tools that run on the
// blocking pool, the shell command, the approval previews and the snapshots
// taken before a write, and the catalogue rules (which tools a run offers and
// which need approval). The tools keep no state between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "types/agent_config.h"
#include "types/json.h"

namespace agent::tools {

using Json = types::Json;

// Folders that listing and search never enter.
bool skipped_dir(std::string_view name);

// An integer argument: integers (saturated), numbers truncated, decimal
// strings; nothing for any other value.
std::optional<std::int64_t> int_arg(const Json& args, std::string_view key);
// A string argument, or "" when missing or of another type.
std::string text_arg(const Json& args, std::string_view key);

// ask: edit_file, write_file, run_command, generate_image; auto: run_command.
bool needs_approval(types::Access access, std::string_view name);
// The built-in schemas a run offers: read-only runs get list_files, read_file
// and search; generate_image only with an image model.
std::vector<Json> offered(bool writable, bool images);

// Unchanged up to 8192 bytes; else the first 3072 and last 5120 bytes (at
// character boundaries) around an omission line.
std::string truncate_middle(std::string_view text);

struct CommandResult {
  bool stopped = false; // the stop flag ended the call; ok and text unused
  bool ok = false;
  std::string text;
};

struct Tools {
  std::filesystem::path root; // canonical run folder
  bool sandboxed = false;     // shell commands run in the sandbox

  // list_files, read_file, search, write_file, edit_file; the error is the
  // tool's message. Writes refuse a path inside a .git folder, reach their
  // file without following links, and replace it through a temporary sibling.
  std::expected<std::string, std::string> execute_with(std::string_view name,
                                                       const Json& args) const;
  std::expected<std::string, std::string> search(std::string_view pattern,
                                                 std::string_view path) const;

  // The text shown with an approval request.
  std::string preview(std::string_view name, const Json& args) const;
  // The path an image is saved under: .png, .jpg or .jpeg inside the root,
  // its extension changed to match `type` when that is given.
  std::expected<std::string, std::string> image_path(std::string_view path,
                                                     std::optional<std::string_view> type) const;
  // Creates or replaces the file; its path relative to the root.
  std::expected<std::string, std::string> write_bytes(std::string_view path,
                                                      std::string_view bytes) const;
  // Why a write of `path` is refused before anything is asked or read: the
  // path is inside a .git folder, or names a file over 16 MiB. Nothing
  // otherwise; the write reports its other faults itself.
  std::optional<std::string> refuse_write(std::string_view path) const;
  // The file's state before a write of `path` (as the model wrote it).
  std::expected<Snapshot, std::string> snapshot(std::string_view path) const;

  // `sh -lc command` in the run folder, in a process group of its own, with
  // both outputs interleaved; `stop` is polled every 150 ms.
  CommandResult run_command(std::string_view command, std::chrono::seconds limit,
                            const std::atomic<bool>& stop) const;
};

} // namespace agent::tools
