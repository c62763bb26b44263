// Ship planning and execution in a repository of 40,000 files, beside git
// doing the same work itself in the same run: a plan with 1, 100, 1,000 and
// 40,000 ticked (changed) files against `status --porcelain=v2`, one
// `ls-files --stage`, `diff --cached` and `hash-object --stdin-paths` over
// the files; the commit of 1,000 and 40,000 files on a new branch against
// `switch -c`, `update-index --add --remove --stdin` and `commit -F`. Then a
// plan of 40,000 new files in one long-named folder beside the same four git
// commands on them, ours and git's alternating, two runs each.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ship/derive.h"
#include "ship/execute.h"
#include "ship/proc.h"
#include "ship/store.h"
#include "store/db.h"
#include "support/bench_scale.h"
#include "support/git_bench_repo.h"

namespace {

namespace fs = std::filesystem;

const int kFiles = bench::scaled(40'000);

// One repository for the whole run; each benchmark changes the files it ticks.
bench::Repo& repo() {
  static bench::Repo r(kFiles);
  return r;
}

std::vector<std::string> changed_files(int n, int round) {
  std::vector<std::string> files;
  for (int i = 0; i < std::min(n, kFiles); ++i) {
    files.push_back(bench::bench_file(i));
    bench::write_text(repo().repo / files.back(), fmt::format("round {}\n", round));
  }
  return files;
}

::store::Db open_database(const fs::path& file) {
  auto conn = store::sqlite::Connection::open(file);
  if (!conn || !ship::store::ensure(*conn)) std::abort();
  return ::store::Db(std::move(*conn));
}

::store::Db& database() {
  static ::store::Db db = open_database(repo().dir / "ship.sqlite");
  return db;
}

ship::core::Req request(std::vector<std::string> files, std::string branch) {
  ship::core::Req req;
  req.project_path = repo().repo.string();
  req.files = std::move(files);
  req.branch = std::move(branch);
  req.message = "Bench change";
  req.action = "commit";
  return req;
}

void git(const std::vector<std::string>& args) {
  auto out = ship::proc::run("git", repo().repo, args, ship::core::kGitEnv, 600);
  if (!out || !out->ok) std::abort();
}

void sh(const std::string& script) {
  auto out = ship::proc::run("sh", repo().repo, {"-c", script}, ship::core::kGitEnv, 600);
  if (!out || !out->ok) std::abort();
}

int round_counter = 0;

void BM_derive(benchmark::State& state) {
  const auto files = changed_files(static_cast<int>(state.range(0)), ++round_counter);
  const auto req = request(files, fmt::format("zq/bench-{}", round_counter));
  for (auto _ : state) {
    auto plan = ship::core::derive({}, database(), req);
    if (!plan) std::abort();
    benchmark::DoNotOptimize(plan->hash);
  }
}

// The paths one a line in a file, for git's own --stdin forms.
fs::path path_list(const std::vector<std::string>& files) {
  const fs::path list = repo().dir / "paths.txt";
  std::string text;
  for (const auto& file : files)
    text += file + "\n";
  bench::write_text(list, text);
  return list;
}

void BM_git_plan_queries(benchmark::State& state) {
  const auto files = changed_files(static_cast<int>(state.range(0)), ++round_counter);
  const fs::path list = path_list(files);
  const std::string hash = fmt::format("git hash-object --stdin-paths < '{}'", list.string());
  for (auto _ : state) {
    git({"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    git({"ls-files", "--stage", "-z"});
    git({"diff", "--cached", "--name-only", "-z", "--no-renames"});
    sh(hash);
  }
}

void BM_execute_commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const auto files = changed_files(n, ++round_counter);
    auto plan =
        ship::core::derive({}, database(), request(files, fmt::format("zq/run-{}", round_counter)));
    if (!plan) std::abort();
    state.ResumeTiming();
    auto outcome = ship::core::execute({}, database(), *plan, "bench", std::nullopt);
    if (outcome.error) std::abort();
  }
}

void BM_git_commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path message = repo().dir / "message.txt";
  bench::write_text(message, "Bench change\n");
  for (auto _ : state) {
    state.PauseTiming();
    const auto files = changed_files(n, ++round_counter);
    const std::string stage =
        fmt::format("git update-index --add --remove --stdin < '{}'", path_list(files).string());
    state.ResumeTiming();
    git({"switch", "-q", "-c", fmt::format("zq/git-{}", round_counter)});
    sh(stage);
    git({"commit", "-q", "-F", message.string()});
  }
}

// A second repository: one committed file and 40,000 new files in a folder
// whose name is 200 characters long.
struct NewFolder {
  bench::Repo repo{1};
  std::vector<std::string> files;
  fs::path list = repo.dir / "new-paths.txt";
  ::store::Db db = open_database(repo.dir / "ship.sqlite");
  NewFolder() {
    const std::string folder = fmt::format("{:-<200}", "a-folder-whose-name-goes-on");
    fs::create_directories(repo.repo / folder);
    std::string text;
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(fmt::format("{}/new file {}.txt", folder, i));
      bench::write_text(repo.repo / files.back(), fmt::format("new {}\n", i));
      text += files.back() + "\n";
    }
    bench::write_text(list, text);
    // git's first status after the files appear refreshes its index; neither
    // side is timed doing that.
    auto status = ship::proc::run("git", repo.repo, {"status", "--porcelain=v2", "-z"},
                                  ship::core::kGitEnv, 600);
    if (!status || !status->ok) std::abort();
  }
};

NewFolder& new_folder() {
  static NewFolder f;
  return f;
}

void BM_derive_new_folder(benchmark::State& state) {
  NewFolder& f = new_folder();
  auto req = request(f.files, "zq/new-folder");
  req.project_path = f.repo.repo.string();
  for (auto _ : state) {
    auto plan = ship::core::derive({}, f.db, req);
    if (!plan) fmt::print(stderr, "{}\n", plan.error());
    // Every file listed, with its id.
    if (!plan || plan->blobs.size() != f.files.size()) std::abort();
    benchmark::DoNotOptimize(plan->hash);
  }
}

void BM_git_new_folder(benchmark::State& state) {
  NewFolder& f = new_folder();
  auto run = [&](const std::vector<std::string>& args) {
    auto out = ship::proc::run(args.front(), f.repo.repo, {args.begin() + 1, args.end()},
                               ship::core::kGitEnv, 600);
    if (!out || !out->ok) std::abort();
  };
  const std::string hash = fmt::format("git hash-object --stdin-paths < '{}'", f.list.string());
  for (auto _ : state) {
    run({"git", "status", "--porcelain=v2", "-z", "--untracked-files=all"});
    run({"git", "ls-files", "--stage", "-z"});
    run({"git", "diff", "--cached", "--name-only", "-z", "--no-renames"});
    run({"sh", "-c", hash});
  }
}

// Five timed runs of each size, in milliseconds of real time.
void sizes(benchmark::internal::Benchmark* b, std::vector<std::int64_t> files) {
  for (auto n : files)
    b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
}

BENCHMARK(BM_derive)->Apply([](auto* b) { sizes(b, {1, 100, 1000, 40'000}); });
BENCHMARK(BM_git_plan_queries)->Apply([](auto* b) { sizes(b, {1, 100, 1000, 40'000}); });
BENCHMARK(BM_execute_commit)->Apply([](auto* b) { sizes(b, {1000, 40'000}); });
BENCHMARK(BM_git_commit)->Apply([](auto* b) { sizes(b, {1000, 40'000}); });
// The argument numbers the run; ours and git's alternate.
BENCHMARK(BM_derive_new_folder)->Apply([](auto* b) { sizes(b, {1}); });
BENCHMARK(BM_git_new_folder)->Apply([](auto* b) { sizes(b, {1}); });
BENCHMARK(BM_derive_new_folder)->Apply([](auto* b) { sizes(b, {2}); });
BENCHMARK(BM_git_new_folder)->Apply([](auto* b) { sizes(b, {2}); });

} // namespace

BENCHMARK_MAIN();
