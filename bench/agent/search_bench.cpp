// The agent's `search` tool over a generated tree of 20,000 files (source
// files, a node_modules folder, a .git folder and binaries) beside ripgrep
// with the same exclusions, on one thread and on all cores. ripgrep is
// skipped when it is not installed.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/tools.h"
#include "support/bench_scale.h"

namespace {

namespace fs = std::filesystem;

const int kFiles = bench::scaled(20'000);

struct Tree {
  fs::path dir;
  Tree() {
    // mkdtemp writes the unique suffix over the X's in tmpl itself, so it needs a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "corvanthis-search-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = fs::canonical(tmpl);
    std::string body;
    for (int line = 0; line < 60; ++line)
      body += fmt::format("int value_{} = compute({}, \"text of line {}\");\n", line, line, line);
    for (int i = 0; i < kFiles; ++i) {
      // The last digit of i picks the kind: 0 node_modules, 1 .git, 2 binary, 3 to 9 source, so
      // seven files in ten are source files.
      const int kind = i % 10;
      fs::path file;
      std::string content = body;
      if (kind == 0)
        file = dir / fmt::format("node_modules/p{}/f{}.js", i % 50, i);
      else if (kind == 1)
        file = dir / fmt::format(".git/objects/{}/o{}", i % 50, i);
      else if (kind == 2) {
        file = dir / fmt::format("assets/a{}/b{}.bin", i % 50, i);
        // The length must be given, since the leading zero byte would end a C string at once: 3
        // control bytes, 13 characters of marker and the literal's closing zero make 17.
        content = std::string("\0\1\2needle_marker", 17) + body;
      } else
        file = dir / fmt::format("src/m{}/f{}.cpp", i % 100, i);
      // With 20,000 files this hits i = 0, 997 and so on to 19,940, 21 files in all: 14 are source
      // files, the other 7 binaries or in the excluded folders.
      if (i % 997 == 0) content += "// needle_marker here\n";
      fs::create_directories(file.parent_path());
      FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and then shared. The benchmarks ask for it before their timing loops, so
// writing the files is not timed.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_agent_search(benchmark::State& state) {
  const agent::tools::Tools tools{.root = tree().dir, .sandboxed = false};
  for (auto _ : state)
    benchmark::DoNotOptimize(tools.search("needle_marker", "."));
}

void ripgrep(benchmark::State& state, const char* threads) {
  if (std::system("rg --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  // --no-ignore and --hidden switch off ripgrep's own ignore-file and hidden-file rules, which
  // leaves the choice of folders to the globs.
  const std::string command = fmt::format(
      "rg {} --no-ignore --hidden --no-messages -n -g '!node_modules' -g '!.git' -g '!target' "
      "-g '!dist' -g '!build' -g '!.next' -g '!.venv' -g '!venv' -g '!__pycache__' "
      "--max-filesize 1M needle_marker '{}' >/dev/null",
      threads, tree().dir.string());
  for (auto _ : state)
    benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_rg_one_thread(benchmark::State& state) {
  ripgrep(state, "-j1");
}
void BM_rg_all_cores(benchmark::State& state) {
  ripgrep(state, "");
}

// Wall-clock time is needed because ripgrep works in child processes, whose CPU time is not this
// process's own.
BENCHMARK(BM_agent_search)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_rg_one_thread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_rg_all_cores)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
