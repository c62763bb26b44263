// The one posix_spawn set-up of the support library's child processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support::detail {

// Starts argv[0] with SIGPIPE at its default, standard input, output and error
// taken from `in`, `out` and `err` (-1 leaves one as it is), and this
// process's environment with `env` (NAME=value) replacing or adding entries.
// Throws std::runtime_error when the program cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
                  int out, int err, bool own_group);

} // namespace support::detail
