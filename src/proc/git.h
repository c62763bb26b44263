// The settings every git run of the program starts with, so that nothing a
// repository holds runs by itself: no file-system monitor, no bare repository
// found by looking up from the folder (one planted in a project would bring
// its own configuration), and the repository's hooks only for the user's own
// commit or push.
#pragma once

#include <string>
#include <vector>

namespace proc {

enum class GitHooks { off, user };

inline std::vector<std::string> git_settings(GitHooks hooks = GitHooks::off) {
  std::vector<std::string> settings = {"-c", "core.fsmonitor=false", "-c",
                                       "safe.bareRepository=explicit"};
  if (hooks == GitHooks::off) settings.insert(settings.end(), {"-c", "core.hooksPath=/dev/null"});
  return settings;
}

} // namespace proc
