// The scripted tool server of tests/support as a configured server.
#pragma once

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace mcp_test {

inline mcp::config::ServerConfig fake_server(std::vector<std::string> args = {},
                                             std::map<std::string, std::string> env = {},
                                             std::string name = "fake") {
  // A server that dies under a write must not end the test with SIGPIPE.
  static const bool ignore_sigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  return {.name = std::move(name),
          .command = support::built_program("tests/support/fake_mcp_server"),
          .args = std::move(args),
          .env = std::move(env)};
}

// The ids of running processes whose command line holds `tag`.
inline std::vector<int> processes_with(const std::string& tag) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = support::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string stat = support::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const bool zombie =
        close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmdline.find(tag) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

} // namespace mcp_test
