// Finding and starting the programs the user installed (tool servers, agent
// programs) on an extended search list, and stopping their process groups.
// Every call reads PATH and HOME afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "proc/child.h"

namespace mcp::exec {

// PATH's entries, then the fixed system folders, then the per-user tool
// folders in HOME; no empty entries, no folder twice.
std::vector<std::filesystem::path> search_dirs();

// Options naming `program` unchanged with PATH set to the search list (the
// inherited PATH when the list cannot be joined).
proc::Options command(const std::filesystem::path& program);

// The executable regular file a program name or path stands for; a bare
// name is searched on the search list, "~/" starts at HOME.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// SIGKILL to the process group `pid`; nothing without an id, nor for 0 or 1.
void kill_tree(std::optional<std::uint32_t> pid);

} // namespace mcp::exec
