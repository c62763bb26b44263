/*
 * Samples the machine's load from text files under a root folder and turns running counters into
 * rates. The readers parse their source afresh and keep nothing; HwState holds the previous
 * processor, network and disk readings, and snapshot() compares new ones with them before storing
 * them. Rates therefore cover the time since the last call, and the caller must hold the mutex
 * because a call rewrites the samples. Processor, disk and network are followed only if they could
 * be read at construction, while the battery is looked up anew each time.
 */
#include "hardware/hw_state.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "bounded/bounded.h"
#include "text/text.h"
#include "types/paths.h"

namespace hardware {
namespace fs = std::filesystem;
namespace {

// Until this much time has passed, snapshot() serves the cached disk numbers.
constexpr auto kDiskInterval = std::chrono::seconds(15);

// `root` joined with an absolute path of the machine.
fs::path under(const fs::path& root, std::string_view absolute) {
  // Joining an absolute path would discard `root`, so the leading slash is dropped first: "/tmp/x"
  // and "/proc/stat" give "/tmp/x/proc/stat".
  return root / fs::path(absolute).relative_path();
}

std::optional<std::string> slurp(const fs::path& path) {
  // /proc files report no size; the cap holds while reading.
  auto bytes = bounded::read(path, {.cap = bounded::kText});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Splits on runs of spaces and tabs. The views point into the given text, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". An empty line in the middle is
// kept. The views point into `text`.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The whole trimmed text has to be a number: "42 " gives 42, while "42%", "-1", empty text and a
// value beyond 64 bits give none.
std::optional<std::uint64_t> number(std::string_view text) {
  text = text::ascii_trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tests the room left before adding, since the sum itself would wrap around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

float clamp01(float value) {
  return std::clamp(value, 0.0f, 1.0f);
}

// Octal escapes of /proc/self/mounts ("\040" for a space).
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three characters must follow the backslash. "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space;
    // anything that is not three octal digits is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// File systems without storage of their own.
bool virtual_fs(std::string_view type) {
  static constexpr std::string_view kVirtual[] = {
      "proc",     "sysfs",      "devtmpfs", "devpts",       "tmpfs",  "cgroup",     "cgroup2",
      "pstore",   "securityfs", "debugfs",  "tracefs",      "mqueue", "hugetlbfs",  "configfs",
      "fusectl",  "bpf",        "autofs",   "binfmt_misc",  "ramfs",  "rpc_pipefs", "nsfs",
      "efivarfs", "selinuxfs",  "squashfs", "overlay_lower"};
  return std::find(std::begin(kVirtual), std::end(kVirtual), type) != std::end(kVirtual);
}

// A variable set to empty text counts as unset. The answer of getpwuid lies in storage that a
// later call may overwrite, so the path is copied out at once.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const char* home = std::getenv("USERPROFILE"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

// At least a millisecond, so a rate divided by it stays finite when two calls get the same time or
// the supplied clock runs backwards.
double seconds_since(Clock::time_point then, Clock::time_point now) {
  if (now < then) return 0.001;
  return std::max(0.001, std::chrono::duration<double>(now - then).count());
}

} // namespace

types::Json to_json(const HwSnapshot& s) {
  types::Json out = types::Json::object();
  out["cpu_total"] = types::f32_json(s.cpu_total);
  types::Json cores = types::Json::array();
  for (float core : s.cpu_per_core)
    cores.push_back(types::f32_json(core));
  out["cpu_per_core"] = std::move(cores);
  out["ram_used"] = s.ram_used;
  out["ram_total"] = s.ram_total;
  out["disk_free"] = s.disk_free;
  out["disk_total"] = s.disk_total;
  out["net_down_bps"] = s.net_down_bps;
  out["net_up_bps"] = s.net_up_bps;
  out["battery"] = s.battery ? types::to_json(*s.battery) : types::Json(nullptr);
  out["gpu"] = nullptr;
  out["os"] = s.os;
  out["cpu_name"] = s.cpu_name;
  return out;
}

// ---- readers ----

std::string read_cpu_name(const fs::path& root) {
  auto text = slurp(under(root, "/proc/cpuinfo"));
  if (!text) return {};
  for (auto line : lines(*text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The file pads its keys with tabs before the colon, hence the trim before comparing.
    if (text::ascii_trim(line.substr(0, colon)) == "model name")
      return std::string(text::ascii_trim(line.substr(colon + 1)));
  }
  return {};
}

std::string read_os(const fs::path& root) {
  // The second path is tried only when the first cannot be read. A readable file without a usable
  // name ends the search and gives "Linux".
  for (auto file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = slurp(under(root, file));
    if (!text) continue;
    for (auto line : lines(*text)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      // 12 is the length of "PRETTY_NAME=". One matching pair of quotes is then taken off, so "My
      // OS" in quotes gives My OS.
      auto value = text::ascii_trim(line.substr(12));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
    break;
  }
  return "Linux";
}

std::optional<std::vector<CpuTimes>> read_cpu_times(const fs::path& root) {
  auto text = slurp(under(root, "/proc/stat"));
  if (!text) return std::nullopt;
  std::vector<CpuTimes> out;
  for (auto line : lines(*text)) {
    if (!line.starts_with("cpu")) continue;
    auto fields = words(line);
    // The name and the counters up to idle must be there; a shorter line is passed over.
    if (fields.size() < 5) continue;
    // user nice system idle iowait irq softirq steal (guest time is in user)
    CpuTimes times;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      auto value = number(fields[i]).value_or(0);
      times.total += value;
      // Fields 4 and 5, idle and iowait, count towards the total but not as busy: "cpu 10 0 5 80
      // 5" gives a total of 100 and 15 busy.
      if (i != 4 && i != 5) times.busy += value;
    }
    out.push_back(times);
  }
  // An empty list is never returned, which lets snapshot() take element 0 without asking.
  if (out.empty()) return std::nullopt;
  return out;
}

Memory read_memory(const fs::path& root) {
  Memory memory;
  auto text = slurp(under(root, "/proc/meminfo"));
  if (!text) return memory;
  for (auto line : lines(*text)) {
    auto fields = words(line);
    if (fields.size() < 2) continue;
    // The file's "kB" means 1024 bytes, so "16 kB" gives 16384.
    std::uint64_t scale = fields.size() >= 3 && fields[2] == "kB" ? 1024 : 1;
    if (fields[0] == "MemTotal:") memory.total = number(fields[1]).value_or(0) * scale;
    if (fields[0] == "MemAvailable:") memory.available = number(fields[1]).value_or(0) * scale;
  }
  return memory;
}

std::optional<std::vector<Disk>> read_disks(const fs::path& root) {
  auto text = slurp(under(root, "/proc/self/mounts"));
  if (!text) return std::nullopt;
  std::vector<Disk> out;
  for (auto line : lines(*text)) {
    auto fields = words(line);
    if (fields.size() < 3 || virtual_fs(fields[2])) continue;
    Disk disk{.mount_point = unescape_mount(fields[1])};
    // When two lines name one mount point, the first that was accepted stays.
    if (std::any_of(out.begin(), out.end(),
                    [&](const Disk& d) { return d.mount_point == disk.mount_point; }))
      continue;
    struct statvfs st {};
    // Asked for the path below `root`, so under a fixture tree it measures the file system that
    // holds the tree.
    if (::statvfs(under(root, disk.mount_point).c_str(), &st) != 0) continue;
    // Blocks are counted in units of f_frsize, and the count is widened before multiplying so that
    // the product is made in 64 bits. f_bavail leaves out blocks reserved for privileged users.
    disk.total = std::uint64_t(st.f_blocks) * st.f_frsize;
    disk.available = std::uint64_t(st.f_bavail) * st.f_frsize;
    if (disk.total == 0) continue;
    out.push_back(std::move(disk));
  }
  return out;
}

std::optional<std::vector<Interface>> read_interfaces(const fs::path& root) {
  auto text = slurp(under(root, "/proc/net/dev"));
  if (!text) return std::nullopt;
  std::vector<Interface> out;
  for (auto line : lines(*text)) {
    // The file's heading lines have no colon and drop out here. Cutting at the colon also handles
    // a first count that follows it without a space.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto fields = words(line.substr(colon + 1));
    if (fields.size() < 9) continue;
    // Eight receive columns come before the transmit ones, so the byte counts stand at 0 and 8.
    out.push_back({.name = std::string(text::ascii_trim(line.substr(0, colon))),
                   .received = number(fields[0]).value_or(0),
                   .transmitted = number(fields[8]).value_or(0)});
  }
  return out;
}

std::optional<types::Battery> read_battery(const fs::path& root) {
  const fs::path dir = under(root, "/sys/class/power_supply");
  std::error_code ec;
  std::vector<fs::path> supplies;
  // A missing folder sets `ec` and leaves the list empty; an error midway keeps what was gathered.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    supplies.push_back(it->path());
  // Directory order is unspecified; sorting makes the same battery come first in every call.
  std::sort(supplies.begin(), supplies.end());
  auto field = [](const fs::path& supply, std::string_view name) -> std::optional<std::string> {
    auto text = slurp(supply / name);
    if (!text) return std::nullopt;
    return std::string(text::ascii_trim(*text));
  };
  for (const auto& supply : supplies) {
    if (field(supply, "type") != "Battery") continue;
    // The first battery is the one read; one that cannot be read gives none.
    std::optional<float> level;
    // The percentage is preferred. Without it the first usable pair gives the level: energy_now 30
    // and energy_full 40 make 0.75. A full value of zero is refused, as it would be the divisor.
    if (auto capacity = field(supply, "capacity"); capacity && number(*capacity)) {
      level = float(*number(*capacity)) / 100.0f;
    } else {
      for (auto [now, full] :
           {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        auto n = field(supply, now), f = field(supply, full);
        if (n && f && number(*n) && number(*f) && *number(*f) > 0) {
          level = float(*number(*n)) / float(*number(*f));
          break;
        }
      }
    }
    if (!level) return std::nullopt;
    auto status = field(supply, "status").value_or("");
    // A reading above full, such as 41 of 40, is cut to 1. A full battery is reported as charging
    // too.
    return types::Battery{.level = clamp01(*level),
                          .charging = status == "Charging" || status == "Full"};
  }
  return std::nullopt;
}

// ---- arithmetic ----

std::optional<std::size_t> choose_disk(const std::vector<Disk>& disks,
                                       const std::optional<fs::path>& home) {
  if (disks.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  if (home) {
    for (std::size_t i = 0; i < disks.size(); ++i) {
      if (!types::lies_under(*home, fs::path(disks[i].mount_point))) continue;
      // Both mount points lead to `home`, so the longer text is the deeper one: for "/home/me",
      // "/home" beats "/".
      if (!best || disks[i].mount_point.size() >= disks[*best].mount_point.size()) best = i;
    }
  }
  return best.value_or(0);
}

bool is_loopback(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower == "lo" || lower.starts_with("lo0") || lower.starts_with("loopback");
}

float usage(const CpuTimes& before, const CpuTimes& after) {
  // Counters that stand still or go back give 0, which also keeps the divisor above zero. From
  // total 100 and busy 15 to total 200 and busy 65 the share is 50 / 100 = 0.5.
  if (after.total <= before.total) return 0.0f;
  const double total = double(after.total - before.total);
  const double busy = after.busy >= before.busy ? double(after.busy - before.busy) : 0.0;
  return clamp01(float(busy / total));
}

// ---- HwState ----

HwState::HwState(Options options) : options_(std::move(options)) {
  const fs::path& root = options_.root;
  // This first sample is the base that the first snapshot measures from.
  cpu_times = read_cpu_times(root);
  if (cpu_times) cpu_name = read_cpu_name(root);
  os = read_os(root);
  interfaces = read_interfaces(root);
  disks = read_disks(root);
  home = options_.home ? options_.home : home_folder();
  // Chooses by `home` among `disks`, so both must be set before this call.
  sample_disk();
}

void HwState::sample_disk() {
  disk_available = disk_total = 0;
  if (disks) {
    // A failed re-read keeps the earlier list and its numbers.
    if (auto fresh = read_disks(options_.root)) disks = std::move(fresh);
    if (auto chosen = choose_disk(*disks, home)) {
      disk_available = (*disks)[*chosen].available;
      disk_total = (*disks)[*chosen].total;
    }
  }
  // Set even when no disk was found, so the next attempt waits for the interval as well.
  disk_at = options_.now();
}

HwSnapshot HwState::snapshot() {
  HwSnapshot out;
  const fs::path& root = options_.root;

  if (cpu_times) {
    if (auto fresh = read_cpu_times(root)) {
      const auto& old = *cpu_times;
      out.cpu_total = usage(old[0], (*fresh)[0]);
      // Processors are matched by position. One beyond the old list has no base yet and shows 0.
      for (std::size_t i = 1; i < fresh->size(); ++i)
        out.cpu_per_core.push_back(i < old.size() ? usage(old[i], (*fresh)[i]) : 0.0f);
      // `old` refers into `cpu_times`, so the new sample may replace it only after the
      // comparisons.
      cpu_times = std::move(fresh);
    }
    auto memory = read_memory(root);
    out.ram_total = memory.total;
    // The values are unsigned; without the test, more available than total would wrap to a huge
    // number.
    out.ram_used = memory.total > memory.available ? memory.total - memory.available : 0;
  }

  const auto now = options_.now();
  if (!disk_at || (now >= *disk_at && now - *disk_at >= kDiskInterval)) sample_disk();
  out.disk_free = disk_available;
  out.disk_total = disk_total;

  std::uint64_t received = 0, transmitted = 0;
  if (interfaces) {
    // If the refresh fails the old counters are summed again, and the rates come out as 0.
    if (auto fresh = read_interfaces(root)) interfaces = std::move(fresh);
    for (const auto& itf : *interfaces) {
      if (is_loopback(itf.name)) continue;
      received = saturating_add(received, itf.received);
      transmitted = saturating_add(transmitted, itf.transmitted);
    }
  }
  // The first call has no base and leaves the rates at 0. Later, 1000 bytes growing to 5000 in 2
  // seconds gives 2000 per second. A sum that shrank, as when an interface disappears, gives 0.
  if (net_at) {
    const double elapsed = seconds_since(*net_at, now);
    out.net_down_bps = received > net_received ? double(received - net_received) / elapsed : 0.0;
    out.net_up_bps =
        transmitted > net_transmitted ? double(transmitted - net_transmitted) / elapsed : 0.0;
  }
  // Stored after the rates are worked out, as the base for the next call.
  net_at = now;
  net_received = received;
  net_transmitted = transmitted;

  out.battery = read_battery(root);
  out.os = os;
  out.cpu_name = cpu_name;
  return out;
}

} // namespace hardware
