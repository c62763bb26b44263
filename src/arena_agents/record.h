// The agent arena's record: the arena and its contenders, as stored in the
// main database, carried by the runner's events and answered by the commands.
// Written compact with every key in table order; read with keys in any order,
// unknown keys skipped, a repeated key or a wrong type failing the whole read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_config.h"
#include "types/json.h"

namespace arena_agents {

namespace git {
struct FileStat {
  std::string path;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};
struct DiffStats {
  std::uint32_t files = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::vector<FileStat> per_file;
};
types::Json to_json(const FileStat& stat);
types::Json to_json(const DiffStats& stats);
} // namespace git

struct Verify {
  bool ok = false;
  std::optional<std::int64_t> exit; // an exit status (32 bits) when there was one
  std::string output_tail;
};

struct Contender {
  std::uint64_t n = 0;
  types::Harness harness = types::Harness::Vessric;
  std::string model;
  std::optional<std::string> run_id;
  std::string worktree;
  std::string admin_dir;
  std::string common_dir;
  bool local = false;
  std::string status; // waiting, running, done, error, failed, timeout, stopped
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  bool cost_partial = false;
  std::string stage = "planned";
  std::optional<Verify> verify;
  git::DiffStats diff_stats;
  bool patch_truncated = false;
  std::vector<std::string> nested_repos;
  std::vector<std::string> filtered_paths;
  std::optional<std::string> error;
};

struct Arena {
  std::string id;
  std::string project_root;
  std::string objective;
  std::optional<std::string> verify;
  std::string base_commit;
  std::string head_at_start;
  bool dirty_at_start = false;
  std::string created_at;
  std::string state; // running, done, stopped, accepted, discarded
  std::optional<std::uint64_t> accepted;
  std::optional<std::string> cleanup_error;
  std::vector<Contender> contenders;
};

types::Json to_json(const Verify& verify);
types::Json to_json(const Contender& contender);
types::Json to_json(const Arena& arena);

} // namespace arena_agents

namespace types {
template <> std::expected<arena_agents::git::FileStat, std::string> read(const Json& value);
template <> std::expected<arena_agents::git::DiffStats, std::string> read(const Json& value);
template <> std::expected<arena_agents::Verify, std::string> read(const Json& value);
template <> std::expected<arena_agents::Contender, std::string> read(const Json& value);
template <> std::expected<arena_agents::Arena, std::string> read(const Json& value);
} // namespace types
