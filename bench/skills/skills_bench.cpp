// Skill discovery over two folders of 2,000 skills in 20,000 files, against
// `find -L` doing the same walk and reads (no parsing) on the same trees.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "skills/skills.h"
#include "support/bench_scale.h"

// Times skills::scan over two generated folder trees, then times a spawned find process that walks
// the same roots and prints each SKILL.md it reaches. Both benchmarks get the trees from trees(),
// which writes them on its first call, ahead of the timed loops, and removes them when the process
// exits.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Two roots; each skill folder holds SKILL.md and nine other files, every
// tenth one two folders deeper, with a hidden folder beside it.
struct Trees {
  fs::path base;
  std::vector<fs::path> roots;

  Trees() {
    base = fs::temp_directory_path() / fmt::format("skills-bench-{}", ::getpid());
    const int skills = bench::scaled(2000);
    for (const char* name : {"own", "claude"}) {
      const fs::path root = base / name;
      roots.push_back(root);
      for (int i = 0; i < skills; ++i) {
        // Skill 20 lands in group-20/deep/skill-20 and skill 21 directly in skill-21, so a scan
        // has to descend to find the first kind.
        const fs::path dir = i % 10 == 0 ? root / fmt::format("group-{}/deep/skill-{}", i, i)
                                         : root / fmt::format("skill-{}", i);
        fs::create_directories(dir / ".git");
        std::ofstream(dir / "SKILL.md")
            << fmt::format("---\nname: skill-{}\ndescription: >\n  Does thing {}\n  well.\n---\n"
                           "\n# Skill {}\n\nSteps to follow.\n",
                           i, i, i);
        for (int f = 0; f < 9; ++f)
          std::ofstream(dir / fmt::format("ref-{}.md", f)) << "reference text\n";
      }
    }
  }
  ~Trees() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Trees& trees() {
  static Trees made;
  return made;
}

void BM_Discover(benchmark::State& state) {
  auto& t = trees();
  std::size_t found = 0;
  for (auto _ : state) {
    // The sum is replaced on each pass, so the counter shows the skills of one pass, not a running
    // total.
    found = skills::scan(t.roots[0], "Corvanthis").size() + skills::scan(t.roots[1], "x").size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["skills"] = static_cast<double>(found);
}
BENCHMARK(BM_Discover)->Unit(benchmark::kMillisecond);

void BM_FindBaseline(benchmark::State& state) {
  auto& t = trees();
  for (auto _ : state)
    for (const auto& root : t.roots) {
      // The hidden-name test prunes .git folders, and -mindepth 1 exempts the root itself from it.
      // The deepest SKILL.md sits at level 4 (group, deep, skill, file), within -maxdepth 5. The
      // closing "+" hands many paths to one cat rather than starting one per file.
      std::vector<std::string> args = {"find",      "-L",    root.string(), "-mindepth", "1",
                                       "-maxdepth", "5",     "-name",       ".*",        "-prune",
                                       "-o",        "-name", "SKILL.md",    "-type",     "f",
                                       "-exec",     "cat",   "{}",          "+"};
      // These pointers refer into the strings of args, so args must stay unchanged and alive until
      // the spawn call returns.
      std::vector<char*> argv;
      for (auto& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        state.SkipWithError("find could not start");
        return;
      }
      posix_spawn_file_actions_destroy(&actions);
      // Waiting inside the loop counts the whole walk and the reads, not just the process start,
      // and reaps the child.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_FindBaseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
