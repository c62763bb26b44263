/*
 * Ties each struct of the arena record to one table of JSON keys and uses that table for writing
 * as well as reading, so the two directions cannot drift apart. An Arena holds Contenders, which
 * hold DiffStats and an optional Verify; each level has its own to_json() and read(), through
 * which the outer levels handle the inner ones. A new field needs a member in the struct and one
 * entry here.
 */
#include "arena_agents/record.h"

#include <tuple>

#include "types/record.h"

namespace arena_agents {
namespace {

namespace rec = types::record;

// The order of the entries is the order of the keys in the written text, here and in the tables
// below.
constexpr auto kFileStatFields = std::tuple{
    rec::required("path", &git::FileStat::path),
    rec::required("added", &git::FileStat::added),
    rec::required("removed", &git::FileStat::removed),
};
constexpr auto kDiffStatsFields = std::tuple{
    rec::required("files", &git::DiffStats::files),
    rec::required("added", &git::DiffStats::added),
    rec::required("removed", &git::DiffStats::removed),
    rec::required("per_file", &git::DiffStats::per_file),
};
// `exit` is nullable because a check may end without an exit status; `ok` holds the result in
// either case.
constexpr auto kVerifyFields = std::tuple{
    rec::required("ok", &Verify::ok),
    rec::nullable("exit", &Verify::exit),
    rec::required("output_tail", &Verify::output_tail),
};
// The entries with a default may be missing from a stored record and then keep the struct's
// initial value. An empty admin_dir has a consequence: git::wt_cmd() refuses to read that
// worktree's changes.
constexpr auto kContenderFields = std::tuple{
    rec::required("n", &Contender::n),
    rec::required("harness", &Contender::harness),
    rec::required("model", &Contender::model),
    rec::nullable("run_id", &Contender::run_id),
    rec::required("worktree", &Contender::worktree),
    rec::with_default("admin_dir", &Contender::admin_dir),
    rec::with_default("common_dir", &Contender::common_dir),
    rec::with_default("local", &Contender::local),
    rec::required("status", &Contender::status),
    rec::required("duration_ms", &Contender::duration_ms),
    rec::required("steps", &Contender::steps),
    rec::required("input_tokens", &Contender::input_tokens),
    rec::required("output_tokens", &Contender::output_tokens),
    rec::nullable("cost", &Contender::cost),
    rec::required("cost_partial", &Contender::cost_partial),
    rec::required("stage", &Contender::stage),
    rec::nullable("verify", &Contender::verify),
    rec::required("diff_stats", &Contender::diff_stats),
    rec::required("patch_truncated", &Contender::patch_truncated),
    rec::with_default("nested_repos", &Contender::nested_repos),
    rec::with_default("filtered_paths", &Contender::filtered_paths),
    rec::nullable("error", &Contender::error),
};
// `accepted` holds the contender's number `n`, not its position in the list, and stays empty until
// accept() sets it.
constexpr auto kArenaFields = std::tuple{
    rec::required("id", &Arena::id),
    rec::required("project_root", &Arena::project_root),
    rec::required("objective", &Arena::objective),
    rec::nullable("verify", &Arena::verify),
    rec::required("base_commit", &Arena::base_commit),
    rec::required("head_at_start", &Arena::head_at_start),
    rec::required("dirty_at_start", &Arena::dirty_at_start),
    rec::required("created_at", &Arena::created_at),
    rec::required("state", &Arena::state),
    rec::nullable("accepted", &Arena::accepted),
    rec::nullable("cleanup_error", &Arena::cleanup_error),
    rec::required("contenders", &Arena::contenders),
};

} // namespace

namespace git {
types::Json to_json(const FileStat& stat) {
  return rec::write(stat, kFileStatFields);
}
types::Json to_json(const DiffStats& stats) {
  return rec::write(stats, kDiffStatsFields);
}
} // namespace git

types::Json to_json(const Verify& verify) {
  return rec::write(verify, kVerifyFields);
}
types::Json to_json(const Contender& contender) {
  return rec::write(contender, kContenderFields);
}
types::Json to_json(const Arena& arena) {
  return rec::write(arena, kArenaFields);
}

} // namespace arena_agents

namespace types {
using namespace arena_agents;
// These specializations are declared in the header, so code that reads one of the types picks them
// in place of the general template. They must stay in this file, because the tables have internal
// linkage.
template <> std::expected<git::FileStat, std::string> read(const Json& value) {
  return record::read<git::FileStat>(value, {.name = "FileStat"}, kFileStatFields);
}
template <> std::expected<git::DiffStats, std::string> read(const Json& value) {
  return record::read<git::DiffStats>(value, {.name = "DiffStats"}, kDiffStatsFields);
}
template <> std::expected<Verify, std::string> read(const Json& value) {
  return record::read<Verify>(value, {.name = "Verify"}, kVerifyFields);
}
template <> std::expected<Contender, std::string> read(const Json& value) {
  return record::read<Contender>(value, {.name = "Contender"}, kContenderFields);
}
template <> std::expected<Arena, std::string> read(const Json& value) {
  return record::read<Arena>(value, {.name = "Arena"}, kArenaFields);
}
} // namespace types
