// A git repository of many committed files in a temporary folder, with an
// identity of its own, for benchmarks. Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

namespace bench {

// Builds a throwaway git repository for benchmarks: a unique folder is made, small files are
// written into it, and a shell command commits them. Failures in these steps end the process, so a
// benchmark does not go on with half a repository. The Repo destructor deletes the folder.
inline std::filesystem::path temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The script goes through the shell, so callers quote their paths and join commands with && to let
// the first failure reach this check.
inline void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) std::abort();
}

// "d{i % 100}/f{i}.txt"
inline std::string bench_file(int i) {
  return fmt::format("d{}/f{}.txt", i % 100, i);
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) std::abort();
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// `files` committed files named by `bench_file`.
struct Repo {
  // Must stay above repo, whose initializer uses it.
  std::filesystem::path dir = temp_folder();
  std::filesystem::path repo = dir / "repo";
  // HOME points into the new folder to keep the user's git settings out. These variables are
  // process-wide and remain set afterwards. files must be at least 1, since git refuses an empty
  // commit and sh() would then abort.
  explicit Repo(int files) {
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    std::filesystem::create_directories(repo);
    for (int i = 0; i < files; ++i) {
      const std::filesystem::path file = repo / bench_file(i);
      std::filesystem::create_directories(file.parent_path());
      write_text(file, "content\n");
    }
    sh(fmt::format("cd '{}' && git init -q -b main && git add -A && git commit -q -m first",
                   repo.string()));
  }
  ~Repo() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

} // namespace bench
