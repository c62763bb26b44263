// Runs a program as a child process and collects its output and exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct ChildResult {
  int status = -1; // exit status; 128 + signal when killed; -1 when it could not start
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the given arguments and the current environment
// plus `env` ("NAME=value" entries, overriding). The child is killed when it
// runs longer than `timeout`.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A program built in the build tree: $CORVANTHIS_TEST_BIN_DIR, else the
// configured binary folder, joined with `relative`.
std::filesystem::path built_program(const std::filesystem::path& relative);

} // namespace support
