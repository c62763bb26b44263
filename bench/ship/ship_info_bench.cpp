// The ship dialog's state and one file's diff, beside the same work done by
// git and gh themselves in the same run.
//
// `ship_info`: a repository of 20,000 files with 5,000 changed and 300
// branches, origin set and gh signed in to the fake forge, against a plain
// script that runs the same git and gh commands back to back.
// `ship_diff`: a 30 MB untracked file against
// `git diff --no-index /dev/null f | head -c 204800`, with the peak resident
// memory the diff added.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ship/commands/diff.h"
#include "ship/commands/info.h"
#include "support/bench_scale.h"
#include "support/git_bench_repo.h"
#include "support/ship_remote.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

const int kFiles = bench::scaled(20'000);
const int kChanged = bench::scaled(5'000);
const int kBranches = bench::scaled(300);
const std::size_t kBigBytes = bench::scaled(30) * 1'000'000;

struct World {
  support::GitRepo repo;
  std::unique_ptr<support::ShipRemote> remote;
  support::TestApp app;

  World() {
    for (int i = 0; i < kFiles; ++i) {
      fs::create_directories((repo / bench::bench_file(i)).parent_path());
      bench::write_text(repo / bench::bench_file(i), "content\n");
    }
    repo.commit("files");
    for (int i = 0; i < kBranches; ++i)
      repo.git({"branch", fmt::format("b{}", i)});
    remote = std::make_unique<support::ShipRemote>(repo);
    for (int i = 0; i < kChanged; ++i)
      bench::write_text(repo / bench::bench_file(i), "changed\n");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ship_info(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto info = ship::info_in(w.app.app, {}, {.project_path = w.repo.path().string()});
    if (!info || info->files.size() != static_cast<std::size_t>(kChanged)) std::abort();
    benchmark::DoNotOptimize(info->suggested_branch);
  }
}

// The commands `ship_info` runs on main, one after another.
void BM_script_info(benchmark::State& state) {
  auto& w = world();
  const std::string script = fmt::format(
      "cd '{}' && export GIT_TERMINAL_PROMPT=0 GIT_EDITOR=true GIT_LITERAL_PATHSPECS=1 LC_ALL=C && "
      "git rev-parse --show-toplevel && git status --porcelain=v2 -z --untracked-files=all && "
      "git symbolic-ref --short -q HEAD && git symbolic-ref -q refs/remotes/origin/HEAD; "
      "git rev-parse --verify --quiet refs/heads/main && "
      "{{ git rev-parse --verify --quiet refs/heads/zq/changes; true; }} && "
      "git config --get remote.origin.url && git remote get-url origin && gh --version && "
      "gh auth status --hostname github.localhost && git rev-parse --verify HEAD && "
      "git for-each-ref --format='%(refname)' refs/heads refs/remotes/origin",
      w.repo.path().string());
  const std::string quiet = "{ " + script + "; } >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(quiet.c_str()) != 0) std::abort();
}

const fs::path& big_file() {
  static const fs::path path = [] {
    auto& w = world();
    const fs::path file = w.repo / "big.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) std::abort();
    const std::string line(99, 'x');
    for (std::size_t written = 0; written < kBigBytes; written += 100)
      std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
    return file;
  }();
  return path;
}

long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ship_diff(benchmark::State& state) {
  auto& w = world();
  const fs::path& file = big_file();
  const long before = peak_kb();
  for (auto _ : state) {
    auto diff = ship::diff_in(w.app.app, "git", w.repo.path().string(), file.filename().string(),
                              std::nullopt);
    if (!diff || !diff->ends_with("(diff cut)")) std::abort();
    benchmark::DoNotOptimize(diff->data());
  }
  state.counters["peak_added_MiB"] = static_cast<double>(peak_kb() - before) / 1024.0;
}

void BM_git_diff_head(benchmark::State& state) {
  auto& w = world();
  const fs::path& file = big_file();
  const std::string script =
      fmt::format("cd '{}' && git diff --no-index /dev/null {} | head -c 204800 >/dev/null",
                  w.repo.path().string(), file.filename().string());
  for (auto _ : state)
    if (std::system(script.c_str()) != 0) std::abort();
}

} // namespace

BENCHMARK(BM_ship_info)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_script_info)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ship_diff)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_git_diff_head)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
