// This process's resident memory, for the benchmarks' memory counters.
#pragma once

#include <unistd.h>

#include <fstream>

namespace bench {

inline long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace bench
