// CORVANTHIS_START_TRACE=1: the start's milestones on standard error, one
// line each ("start-trace main 12 ms"), in milliseconds since the process
// was started by exec.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <unistd.h>

#include "text/text.h"

namespace platform::start_trace {

inline bool enabled() {
  static const bool on = [] {
    const char* value = std::getenv("CORVANTHIS_START_TRACE");
    return value && std::strcmp(value, "1") == 0;
  }();
  return on;
}

namespace detail {

inline double clock_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's start in CLOCK_BOOTTIME milliseconds: /proc/self/stat's 22nd
// field counts clock ticks since boot. Negative when it cannot be read.
inline double process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses: count from
  // after its closing one, where field 3 begins.
  auto close = stat.rfind(')');
  long ticks_per_s = sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks_per_s <= 0) return -1;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  for (int field = 3; field <= 22; ++field) {
    rest = text::ascii_trim_start(rest, " ");
    if (rest.empty()) return -1;
    auto end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 22) {
      char* stop = nullptr;
      std::string text(value);
      unsigned long long ticks = std::strtoull(text.c_str(), &stop, 10);
      if (text.empty() || *stop != '\0') return -1;
      return static_cast<double>(ticks) * 1000.0 / static_cast<double>(ticks_per_s);
    }
    if (end == std::string_view::npos) return -1;
    rest.remove_prefix(end);
  }
  return -1;
}

struct Origin {
  clockid_t clock;
  double ms;
};

// Since exec when the kernel tells the start; otherwise since the first mark
// (main) on the monotonic clock.
inline const Origin& origin() {
  static const Origin value = [] {
    double start = process_start_ms();
    if (start >= 0) return Origin{CLOCK_BOOTTIME, start};
    return Origin{CLOCK_MONOTONIC, clock_ms(CLOCK_MONOTONIC)};
  }();
  return value;
}

} // namespace detail

// Prints the milestone `point` once, when tracing is on.
inline void mark(std::string_view point) {
  if (!enabled()) return;
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mutex);
  if (seen.contains(point)) return;
  seen.emplace(point);
  const auto& from = detail::origin();
  double ms = detail::clock_ms(from.clock) - from.ms;
  std::fprintf(stderr, "start-trace %.*s %.0f ms\n", static_cast<int>(point.size()), point.data(),
               ms < 0 ? 0.0 : ms);
  std::fflush(stderr);
}

} // namespace platform::start_trace
