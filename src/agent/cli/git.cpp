#include "agent/cli/git.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "proc/child.h"
#include "proc/git.h"
#include "text/text.h"

namespace agent::cli {
namespace {

constexpr auto kGitLimit = std::chrono::seconds(60);
constexpr std::size_t kPerWorker = 500; // records per metadata thread
constexpr std::size_t kMaxWorkers = 8;

// git's standard output when it exits with success within the limit. The
// repository's hooks and file-system monitor never run.
std::optional<std::string> git(const std::vector<std::string>& args) {
  proc::Options options{.program = "git",
                        .args = proc::git_settings(),
                        .max_output = std::numeric_limits<std::size_t>::max()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = proc::Child::spawn(options);
  if (!child) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kGitLimit;
  auto exit = child->wait_for(kGitLimit);
  if (!exit || !*exit) {
    child->kill_group();
    return std::nullopt;
  }
  if (!(*exit)->success()) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto [out, err] = child->collect(std::max(left, std::chrono::milliseconds(0)));
  if (!out.complete) return std::nullopt;
  return std::move(out.bytes);
}

std::string signature(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "gone";
  return fmt::format("{}:{}.{:09}", static_cast<long long>(info.st_size),
                     static_cast<long long>(info.st_mtim.tv_sec),
                     static_cast<long>(info.st_mtim.tv_nsec));
}

} // namespace

std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir) {
  auto out = git({"-C", dir.string(), "rev-parse", "--show-toplevel"});
  if (!out) return std::nullopt;
  // git's bytes: a folder's name need not be UTF-8.
  const std::string_view top = text::trim(*out);
  if (top.empty()) return std::nullopt;
  return std::filesystem::path(std::string(top));
}

std::optional<Snapshot> git_snapshot(const std::filesystem::path& dir) {
  auto top = git_toplevel(dir);
  if (!top) return std::nullopt;
  auto out = git({"-C", top->string(), "status", "--porcelain", "-z", "-uall"});
  if (!out) return std::nullopt;
  // Paths are git's bytes, so that each is read by its own name: two names
  // that are not UTF-8 never share a replaced one.
  std::vector<std::string_view> paths = text::nul_fields(*out);
  for (std::string_view& record : paths)
    if (record.size() > 3 && record[2] == ' ') record.remove_prefix(3);
  // The metadata reads dominate a large tree, so a few threads share them.
  std::vector<std::string> signatures(paths.size());
  const std::size_t workers = std::clamp<std::size_t>(paths.size() / kPerWorker, 1, kMaxWorkers);
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w)
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < paths.size(); i += workers)
          signatures[i] = signature(*top / paths[i]);
      });
  }
  Snapshot snapshot;
  for (std::size_t i = 0; i < paths.size(); ++i) // a later record of a path replaces an earlier
    snapshot.insert_or_assign(std::string(paths[i]), std::move(signatures[i]));
  return snapshot;
}

std::vector<std::string> snapshot_changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, value] : after)
    if (auto it = before.find(path); it == before.end() || it->second != value)
      changed.push_back(text::valid_utf8(path));
  for (const auto& [path, value] : before)
    if (!after.contains(path)) changed.push_back(text::valid_utf8(path));
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

const re2::RE2& SECRET() {
  // Never destroyed: readers on other threads may use it until the end.
  static const re2::RE2* pattern = [] {
    auto* compiled = new re2::RE2(R"((?i)(sk-[a-z0-9_-]{16,}|bearer\s+[a-z0-9._-]+))");
    // The pattern is a constant of this file; a failure is a fault of the build.
    if (!compiled->ok()) std::abort();
    return compiled;
  }();
  return *pattern;
}

std::string redact(std::string_view line) {
  std::string out(line);
  re2::RE2::GlobalReplace(&out, SECRET(), "[REDACTED]");
  return out;
}

} // namespace agent::cli
