// Workload sizes of the benchmarks. The CI smoke run (CORVANTHIS_BENCH_SMOKE
// set) only checks that each benchmark runs, so it uses a hundredth.
#pragma once

#include <algorithm>
#include <cstdlib>

namespace bench {

inline bool smoke() {
  return std::getenv("CORVANTHIS_BENCH_SMOKE") != nullptr;
}

template <class T> T scaled(T full) {
  return smoke() ? std::max<T>(1, full / 100) : full;
}

} // namespace bench
