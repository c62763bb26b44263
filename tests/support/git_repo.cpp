/*
 * Builds throwaway git repositories for tests by running /usr/bin/git with a fixed identity and a
 * home directory of its own. The constructor creates the repository; write, commit and trap then
 * change it. Most steps go through git, which expects exit code 0, while git_result hands back the
 * plain outcome for commands that may fail. One environment, made on first use, serves all
 * repositories in the process.
 */
#include "support/git_repo.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace support {

const std::vector<std::string>& GitRepo::env() {
  static const std::vector<std::string> entries = [] {
    // Static because the list keeps only the path, and the directory must outlast the children
    // that get it as HOME.
    static TempDir home{"corvanthis-git-home"};
    std::vector<std::string> list = {
        "HOME=" + home.path().string(), "GIT_CONFIG_NOSYSTEM=1",
        "GIT_AUTHOR_NAME=Test",         "GIT_AUTHOR_EMAIL=test@example.invalid",
        "GIT_COMMITTER_NAME=Test",      "GIT_COMMITTER_EMAIL=test@example.invalid"};
    // Children started by the code under test inherit them too.
    for (const auto& entry : list) {
      // Splits at the first '=', so a value may contain more of them.
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    return list;
  }();
  return entries;
}

GitRepo::GitRepo(bool with_commit) {
  // Resolves symlinks first, so paths under root_ match those from programs that resolve them too.
  // "repo" is appended afterwards because canonical needs an existing path.
  root_ = std::filesystem::canonical(dir_.path()) / "repo";
  std::filesystem::create_directories(root_);
  git({"init", "-q", "-b", "main"});
  if (with_commit) {
    write("README.md", "hello\n");
    commit("first");
  }
}

ProcessResult GitRepo::git_result(const std::vector<std::string>& args,
                                  const std::filesystem::path& dir) const {
  std::vector<std::string> argv = {"/usr/bin/git", "-C", (dir.empty() ? root_ : dir).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {.env = env()});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  auto result = git_result(args);
  // EXPECT marks the test as failed but does not stop it, so the caller still gets whatever stdout
  // there was.
  EXPECT_EQ(result.exit_code, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << result.err;
  return result.out;
}

void GitRepo::write(std::string_view name, std::string_view content) const {
  write_file(root_ / name, content);
}

void GitRepo::commit(std::string_view message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", std::string(message)});
}

void GitRepo::trap(const std::filesystem::path& log) const {
  // Git runs this value as a shell command when it refreshes the index. The closing false makes it
  // fail, so git looks for changes itself.
  git({"config", "core.fsmonitor", "echo fsmonitor >>'" + log.string() + "'; false"});
  const std::filesystem::path hooks = root_ / ".git" / "hooks";
  // Hooks that git feeds read their input first.
  for (const std::string name : {"post-checkout", "post-index-change", "reference-transaction",
                                 "pre-commit", "post-commit", "pre-push"}) {
    const bool fed = name == "reference-transaction" || name == "pre-push";
    write_file(hooks / name, "#!/bin/sh\n" + std::string(fed ? "cat >/dev/null\n" : "") + "echo " +
                                 name + " >>'" + log.string() + "'\n");
    // Git skips a hook that lacks the execute bit.
    std::filesystem::permissions(hooks / name, std::filesystem::perms::owner_all);
  }
}

} // namespace support
