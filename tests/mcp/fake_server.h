// The scripted tool server of tests/support as a configured server.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "mcp/config.h"
#include "support/process.h"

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

} // namespace mcp_test
