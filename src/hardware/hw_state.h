// The hardware probe: processor load, memory, the home folder's disk, network
// throughput, the battery and the operating system, read from procfs and
// sysfs under a root folder ("/" on a real machine, a fixture tree in tests).
//
// `HwState` is built once at start-up and kept in the application state; its
// users hold `mutex` for a whole snapshot, so snapshots never overlap and each
// one measures the interval since the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/battery.h"
#include "types/json.h"

namespace hardware {

using Clock = std::chrono::steady_clock;

struct Disk {
  std::string mount_point;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

struct Interface {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

// Busy and total jiffies of one processor line of /proc/stat.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct HwSnapshot {
  float cpu_total = 0.0f;
  std::vector<float> cpu_per_core;
  std::uint64_t ram_used = 0;
  std::uint64_t ram_total = 0;
  std::uint64_t disk_free = 0;
  std::uint64_t disk_total = 0;
  double net_down_bps = 0.0;
  double net_up_bps = 0.0;
  std::optional<types::Battery> battery;
  std::string os;
  std::string cpu_name;
};

// The twelve keys in order; `gpu` is always null.
types::Json to_json(const HwSnapshot& snapshot);

struct Options {
  std::filesystem::path root = "/";
  // The home folder; from HOME (else the password database) when unset.
  std::optional<std::filesystem::path> home;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct HwState {
  explicit HwState(Options options = {});

  // Takes a snapshot and moves the samples on. The caller holds `mutex`.
  HwSnapshot snapshot();
  // Re-reads the disks and caches the home folder's one with the time.
  void sample_disk();

  std::mutex mutex;

  std::string os;
  std::string cpu_name;
  // The processor reader: present when /proc/stat could be read at start,
  // with the times of the previous refresh (the aggregate first).
  std::optional<std::vector<CpuTimes>> cpu_times;
  std::optional<std::vector<Disk>> disks;
  std::optional<std::filesystem::path> home;
  std::optional<Clock::time_point> net_at;
  std::uint64_t net_received = 0;
  std::uint64_t net_transmitted = 0;
  std::optional<Clock::time_point> disk_at;
  std::uint64_t disk_available = 0;
  std::uint64_t disk_total = 0;
  std::optional<std::vector<Interface>> interfaces;

private:
  Options options_;
};

// ---- readers (each takes the root folder) ----

// "model name" of the first processor in /proc/cpuinfo, trimmed.
std::string read_cpu_name(const std::filesystem::path& root);
// PRETTY_NAME of /etc/os-release, else "Linux".
std::string read_os(const std::filesystem::path& root);
// The "cpu" line, then every "cpuN" line of /proc/stat; nullopt when unreadable.
std::optional<std::vector<CpuTimes>> read_cpu_times(const std::filesystem::path& root);
// MemTotal and MemAvailable of /proc/meminfo, in bytes.
struct Memory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
Memory read_memory(const std::filesystem::path& root);
// Mounted file systems with storage (from /proc/self/mounts and statvfs).
std::optional<std::vector<Disk>> read_disks(const std::filesystem::path& root);
// Cumulative byte counts of /proc/net/dev.
std::optional<std::vector<Interface>> read_interfaces(const std::filesystem::path& root);
// The first power supply of type Battery under /sys/class/power_supply.
std::optional<types::Battery> read_battery(const std::filesystem::path& root);

// ---- the arithmetic ----

// The disk whose mount point is the longest leading path of `home` (whole
// components; a later disk wins a tie), else the first; nullopt when empty.
std::optional<std::size_t> choose_disk(const std::vector<Disk>& disks,
                                       const std::optional<std::filesystem::path>& home);
// "lo", or beginning "lo0" or "loopback", in ASCII lower case.
bool is_loopback(std::string_view name);
// The share of busy time between two samples, within 0 to 1.
float usage(const CpuTimes& before, const CpuTimes& after);

} // namespace hardware
