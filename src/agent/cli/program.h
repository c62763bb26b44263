// The program run of an external harness: the child in a group of its own,
// its two output streams read line by line into one channel, every line
// redacted and parsed, the events emitted and the usage recorded, the stop
// watch, the end or the stop, and the removal of the run's temporary files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent/cli/args.h"
#include "agent/session.h"
#include "proc/temp.h"
#include "types/agent_config.h"

namespace agent::cli {

// What the driver prepared.
struct Program {
  std::filesystem::path path;
  std::vector<std::string> args;
  EnvPairs env;
  types::AgentConfig config; // `project_path` holds the run folder
  std::string endpoint;
  std::vector<proc::temp::Entry> temp; // the run's files, removed with it
};

// Runs the program to its end or to a stop; emits the run's last events and
// exactly one final status. Blocks the calling task.
void run_program(Session& session, Program program);

} // namespace agent::cli
