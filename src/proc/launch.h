// Starting a prepared program on the one long-lived spawner thread.
//
// The kernel sends a child's parent-death signal when the thread that created
// it ends, not the process, so every child is created on a thread that lives
// as long as the program: each child dies with us, never with the thread that
// asked for it. The child is a copy that shares our memory until it runs the
// program (as posix_spawn makes one) and calls only async-signal-safe
// functions.
#pragma once

#include <cstddef>
#include <expected>

#include <sys/types.h>

namespace proc::launch {

// Everything the child needs, built by the caller beforehand.
struct Plan {
  const char* path = nullptr; // the program, started as is
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1; // becomes standard input; -1: /dev/null
  int output = -1;
  int errors = -1;
  const char* dir = nullptr; // the working folder; null: ours
  // Descriptors of ours (close-on-exec) the program keeps, at their numbers;
  // it gets no other descriptor above the standard streams.
  const int* keep = nullptr;
  std::size_t keep_count = 0;
};

// Starts the plan's program in a process group of its own, with an empty
// signal mask, every signal at its default and SIGKILL as its parent-death
// signal. The process id, or the errno of what failed (in the child too: a
// missing folder or program fails here, not as an exit status).
std::expected<pid_t, int> start(const Plan& plan);

} // namespace proc::launch
