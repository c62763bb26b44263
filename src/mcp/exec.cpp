/*
 * Turns a program name into an executable path and prepares the environment to start it with. The
 * same search list serves both the lookup and the child's PATH, so a program found here can find
 * its own helpers in the same folders. Nothing is cached between calls.
 */
#include "mcp/exec.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/stat.h>

#include "text/text.h"

namespace mcp::exec {
namespace fs = std::filesystem;
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Components without empty and "." ones, so "/a//b/./c/" and "/a/b/c" match.
std::vector<std::string> components(const std::string& path) {
  // The first element tells absolute from relative, so "/a" and "a" stay distinct. "/a//b" gives
  // {"/", "a", "b"}; ".." and symbolic links are not resolved, so such spellings count as
  // different folders.
  std::vector<std::string> out{path.starts_with('/') ? "/" : ""};
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

// stat follows symbolic links, so a link to a program qualifies. Any one execute bit is enough,
// even if it is not the bit that applies to this user.
bool qualifies(const fs::path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

} // namespace

std::vector<fs::path> search_dirs() {
  std::vector<std::string> entries;
  if (const char* path = std::getenv("PATH")) {
    const std::string text = path;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(':', start), text.size());
      entries.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* dir :
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    entries.emplace_back(dir);
  if (const std::string home = env_text("HOME"); !home.empty())
    for (const char* dir :
         {".local/bin", ".cargo/bin", ".npm-global/bin", ".bun/bin", ".volta/bin"})
      entries.push_back((fs::path(home) / dir).string());

  std::vector<fs::path> out;
  std::vector<std::vector<std::string>> seen;
  for (const auto& entry : entries) {
    // An empty PATH entry traditionally means the current folder; here it is dropped.
    if (entry.empty()) continue;
    auto key = components(entry);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.emplace_back(entry);
  }
  return out;
}

proc::Options command(const fs::path& program) {
  std::string joined;
  bool joinable = true;
  for (const auto& dir : search_dirs()) {
    const std::string text = dir.string();
    // PATH has no way to escape a colon. Entries split from PATH cannot contain one, but a folder
    // under HOME can.
    if (text.find(':') != std::string::npos) joinable = false;
    if (!joined.empty()) joined += ':';
    joined += text;
  }
  proc::Options options{.program = program.string()};
  options.env.emplace_back("PATH", joinable ? joined : env_text("PATH"));
  return options;
}

std::optional<fs::path> find_executable(std::string_view name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return std::nullopt;
  const bool path_like = trimmed.find_first_of("/\\") != std::string::npos || trimmed[0] == '~';
  if (path_like) {
    fs::path candidate = trimmed;
    const std::string home = env_text("HOME");
    if (!home.empty() && trimmed[0] == '~' &&
        (trimmed.size() == 1 || trimmed[1] == '/' || trimmed[1] == '\\')) {
      // Leading separators must go, because appending an absolute path to `home` would replace it:
      // with HOME "/home/u", "~//bin/x" becomes "/home/u/bin/x". A form like "~bob/x" is not
      // expanded.
      const std::string_view rest =
          text::ascii_trim_start(std::string_view(trimmed).substr(1), "/\\");
      candidate = rest.empty() ? fs::path(home) : fs::path(home) / rest;
    }
    return qualifies(candidate) ? std::optional(candidate) : std::nullopt;
  }
  for (const auto& dir : search_dirs())
    if (fs::path candidate = dir / trimmed; qualifies(candidate)) return candidate;
  return std::nullopt;
}

// Reaches a whole group only if the program was started as the leader of its own group, since the
// group is addressed by that process id.
void kill_tree(std::optional<std::uint32_t> pid) {
  // -0 is our own group and -1 every process we may signal.
  if (!pid || *pid <= 1 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  ::kill(-static_cast<pid_t>(*pid), SIGKILL);
}

} // namespace mcp::exec
