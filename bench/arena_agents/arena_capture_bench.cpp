// A contender's change capture in a large worktree beside a shell script that
// runs the same git commands and writes the whole patch (the peer), and how
// far our memory grows while the patch passes the cap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

#include <fmt/format.h>

#include "arena_agents/git.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The variable selects the small sizes by being set at all, even to an empty value.
const bool kSmoke = std::getenv("CORVANTHIS_BENCH_SMOKE") != nullptr;
const int kFiles = kSmoke ? 2'000 : 20'000;
const int kRewritten = kSmoke ? 200 : 2'000;
const int kAddedMiB = kSmoke ? 3 : 300;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// Returns the first line without its line feed, or an empty string when the file cannot be read.
std::string trimmed(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

struct Worktree {
  bench::TempFolder folder{"corvanthis-arena-capture-bench"};
  fs::path dir = folder.path;
  fs::path repo = dir / "repo";
  fs::path wt = dir / "arena-work" / "id" / "1";
  std::string base, admin;

  Worktree() {
    fs::create_directories(repo);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Sets four variables, GIT_AUTHOR_NAME to GIT_COMMITTER_EMAIL, which the git children inherit;
    // the commit below then needs no identity from the user's configuration.
    for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
      ::setenv(fmt::format("{}_NAME", who).c_str(), "Bench", 1);
      ::setenv(fmt::format("{}_EMAIL", who).c_str(), "bench@example.com", 1);
    }
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = repo / fmt::format("d{:03}", i % 200) / fmt::format("f{}.txt", i);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << fmt::format("file {}\nline two\nline three\n", i);
    }
    sh(fmt::format("git -C '{}' init -q && git -C '{}' add -A && git -C '{}' commit -qm base",
                   repo.string(), repo.string(), repo.string()));
    fs::create_directories(wt.parent_path());
    sh(fmt::format("git -C '{}' worktree add -q --detach '{}' HEAD", repo.string(), wt.string()));
    // std::system gives back an exit status but no output, so the hash and the path below pass
    // through files in dir, outside the worktree.
    sh(fmt::format("git -C '{}' rev-parse HEAD > '{}/base'", repo.string(), dir.string()));
    // In a linked worktree this is its own folder under the repository's .git/worktrees, which
    // holds its HEAD and index, and not the main .git folder.
    sh(fmt::format("git -C '{}' rev-parse --absolute-git-dir > '{}/admin'", wt.string(),
                   dir.string()));
    base = trimmed(dir / "base");
    admin = trimmed(dir / "admin");
    // The same path formula as above, so these writes replace tracked files, three lines by one.
    // They stay uncommitted, as do the added files below, to give the diff its content.
    for (int i = 0; i < kRewritten; ++i)
      std::ofstream(wt / fmt::format("d{:03}", i % 200) / fmt::format("f{}.txt", i))
          << fmt::format("rewritten {}\n", i);
    // 127 characters and the line feed make 128 bytes, so 8,192 lines are 1 MiB.
    const std::string line(127, 'x');
    // The file count rounds up, at 10 MiB a file: 300 gives 30 full files, and 3 gives 0 + 1 files
    // of min(10, 3) = 3 MiB.
    for (int f = 0; f < kAddedMiB / 10 + (kAddedMiB % 10 ? 1 : 0); ++f) {
      std::ofstream out(wt / fmt::format("added{}.txt", f));
      const int mib = std::min(10, kAddedMiB - f * 10);
      for (int i = 0; i < mib * 8192; ++i)
        out << line << '\n';
    }
  }
};

Worktree& tree() {
  static Worktree w;
  return w;
}

// On Linux ru_maxrss is a high-water mark in KiB that never falls. RUSAGE_SELF leaves out the git
// children.
long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void capture(benchmark::State& state) {
  auto& w = tree();
  // Read after tree(), so that building the worktree belongs to the baseline. The growth stays 0
  // until a capture passes the highest peak the process had before.
  const long before = peak_kib();
  for (auto _ : state) {
    auto diff = arena_agents::git::diff(w.wt, w.base, w.admin);
    if (!diff) state.SkipWithError(diff.error().c_str());
    benchmark::DoNotOptimize(diff);
  }
  state.counters["peak_growth_kib"] = static_cast<double>(peak_kib() - before);
}

void shell_peer(benchmark::State& state) {
  auto& w = tree();
  const std::string git = fmt::format("git -c core.hooksPath=/dev/null --git-dir='{}' "
                                      "--work-tree='{}'",
                                      w.admin, w.wt.string());
  // add -N just records new files as intended, so that the diffs show them without their contents
  // being stored first. The results go to w.dir, outside the worktree, or the next round's add
  // would pick them up.
  const std::string script = fmt::format(
      "cd '{0}' && {1} add -A -N . && {1} diff --numstat -z --no-renames {2} > '{3}/numstat' && "
      "{1} diff --raw -z --no-renames {2} > '{3}/raw' && "
      "{1} diff --binary --no-renames --no-color {2} > '{3}/patch' && "
      "tr '\\t' '\\n' < '{3}/numstat' > /dev/null && "
      "{1} diff --name-only -z {2} | {1} check-attr -z --stdin filter > /dev/null",
      w.wt.string(), git, w.base, w.dir.string());
  for (auto _ : state)
    sh(script);
}

BENCHMARK(capture)->Unit(benchmark::kMillisecond)->Iterations(kSmoke ? 1 : 5);
BENCHMARK(shell_peer)->Unit(benchmark::kMillisecond)->Iterations(kSmoke ? 1 : 5);

} // namespace

BENCHMARK_MAIN();
