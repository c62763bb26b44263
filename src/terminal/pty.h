// The pseudo-terminal layer over glibc's forkpty: a shell started as the
// leader of a new session whose controlling terminal is the subordinate side,
// so that its process id is also its process group id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace terminal::pty {

struct Spec {
  std::string program;
  std::vector<std::string> args; // args[0] is the program's own name
  std::vector<std::string> env;  // NAME=value entries, in full
  std::filesystem::path cwd;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct Child {
  int master = -1; // the controlling side, close-on-exec
  pid_t pid = -1;
};

enum class Stage { Open, Start };

struct Failure {
  Stage stage;
  std::string cause; // the system's text
};

// Opens a terminal pair of the given size and starts the program on its
// subordinate side. A program that cannot be started is reaped before this
// returns.
std::expected<Child, Failure> spawn(const Spec& spec);

// Sets the size; the error is the system's text.
std::expected<void, std::string> resize(int master, std::uint16_t rows, std::uint16_t cols);

// The terminal's foreground process group, or -1.
pid_t foreground_group(int master);

// The environment of this process with each of `overrides` (NAME=value)
// replacing the entry of its name, or added.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

} // namespace terminal::pty
