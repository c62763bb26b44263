// A process's peak resident memory, for tests and benchmarks that compare
// the memory of more work with less. Header-only.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

namespace support {

// The peak resident memory in kB since the last `reset_peak`, 0 when unknown.
inline long peak_kb(pid_t pid = ::getpid()) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// Starts the peak again from the memory resident now.
inline void reset_peak(pid_t pid = ::getpid()) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

} // namespace support
