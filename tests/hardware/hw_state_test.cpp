// The hardware snapshot over fixture trees of procfs and sysfs, with a clock
// the test moves.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "hardware/hw_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hardware::Clock;
using namespace std::chrono_literals;

// Builds a small procfs and sysfs tree in a temporary directory and hands HwState options that
// point into it, so a test decides what the readers find. Counters are compared between readings:
// a test constructs HwState on the starting files, rewrites some of them, moves the clock if time
// matters, and takes a snapshot. The clock callback captures this object and reads its current
// time, so a Machine must stay in place and outlive the HwState built from its options.
struct Machine {
  support::TempDir root{"corvanthis-hw"};
  Clock::time_point now = Clock::time_point(100s);

  Machine() {
    put("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n"
                      "cpu0 50 0 50 400 0 0 0 0 0 0\n"
                      "cpu1 50 0 50 400 0 0 0 0 0 0\n"
                      "intr 1 2 3\n");
    put("/proc/cpuinfo", "processor\t: 0\nmodel name\t:  Test CPU 9000  \n\n"
                         "processor\t: 1\nmodel name\t: Other\n");
    put("/proc/meminfo", "MemTotal:       16000 kB\nMemFree:         1000 kB\n"
                         "MemAvailable:    4000 kB\n");
    put("/etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    put("/proc/net/dev", net(0, 0));
    put("/proc/self/mounts", "");
  }
  void put(std::string_view path, std::string_view text) {
    // The leading slash has to go: joining an absolute path onto the root would replace the root,
    // and the write would land in the real /proc or /sys.
    support::write_file(root.path() / fs::path(path).relative_path(), text);
  }
  static std::string net(std::uint64_t rx, std::uint64_t tx) {
    std::string out = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";
    for (auto name : {"lo", "lo0", "LO0", "loopback1"})
      out += fmt::format("{:>6}: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n", name);
    // Received bytes are the first figure after the name and sent bytes the ninth. Both lo1 and
    // eth0 carry the given counts, so the expected sums are twice the arguments.
    out += fmt::format("   lo1: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", rx, tx);
    out += fmt::format("  eth0: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", rx, tx);
    return out;
  }
  hardware::Options options() {
    return {.root = root.path(), .home = fs::path("/home/a"), .now = [this] { return now; }};
  }
};

TEST(HwSnapshot, TwelveKeysInOrderWithTheFirstRatesZero) {
  Machine m;
  hardware::HwState hw(m.options());
  // Written after the constructor has taken its CPU baseline. The total line grows from 1000 to
  // 1200 ticks and its idle column from 800 to 900, so 100 of 200 new ticks are busy: 0.5.
  // Measured from zero it would be 300 of 1200.
  m.put("/proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n"
                      "cpu0 100 0 100 400 0 0 0 0 0 0\n" // all busy since the start
                      "cpu1 50 0 50 500 0 0 0 0 0 0\n"); // all idle
  // The byte counts grow, yet both rates must be 0.0, as the first snapshot has no earlier one to
  // measure from.
  m.put("/proc/net/dev", Machine::net(500, 100));
  m.put("/sys/class/power_supply/AC/type", "Mains\n");
  m.put("/sys/class/power_supply/BAT0/type", "Battery\n");
  m.put("/sys/class/power_supply/BAT0/capacity", "80\n");
  m.put("/sys/class/power_supply/BAT0/status", "Charging\n");
  const auto json = hardware::to_json(hw.snapshot());
  // Used memory is total minus available, not minus free: (16000 - 4000) kB x 1024 = 12288000. The
  // CPU name is the first model name, trimmed. The last raw string needs its own delimiter because
  // the text after "bookworm" contains the sequence that would end a plain one.
  EXPECT_EQ(types::dump(json),
            R"({"cpu_total":0.5,"cpu_per_core":[1.0,0.0],"ram_used":12288000,)"
            R"("ram_total":16384000,"disk_free":0,"disk_total":0,"net_down_bps":0.0,)"
            R"("net_up_bps":0.0,"battery":{"level":0.8,"charging":true},"gpu":null,)"
            R"x("os":"Debian GNU/Linux 12 (bookworm)","cpu_name":"Test CPU 9000"})x");
}

TEST(HwSnapshot, RatesCountNonLoopbackBytesOverAtLeastAMillisecond) {
  Machine m;
  hardware::HwState hw(m.options());
  EXPECT_EQ(hw.snapshot().net_down_bps, 0.0);
  // lo1 and eth0 count (2 x 1000 received, 2 x 500 sent) over 0.5 ms, taken as 1 ms.
  m.put("/proc/net/dev", Machine::net(1000, 500));
  m.now += 500us;
  auto fast = hw.snapshot();
  EXPECT_EQ(fast.net_down_bps, 2000.0 / 0.001);
  EXPECT_EQ(fast.net_up_bps, 1000.0 / 0.001);
  m.now += 2s;
  // Received bytes rise by 1000 on each of two interfaces over 2 s, giving 2000 / 2 = 1000 per
  // second; sent bytes stay the same.
  m.put("/proc/net/dev", Machine::net(2000, 500));
  auto later = hw.snapshot();
  EXPECT_EQ(later.net_down_bps, 1000.0);
  EXPECT_EQ(later.net_up_bps, 0.0);
  // An interface that goes away shrinks the sums: no negative rate.
  m.put("/proc/net/dev", "face\n   lo1: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n");
  m.now += 1s;
  auto shrunk = hw.snapshot();
  EXPECT_EQ(shrunk.net_down_bps, 0.0);
  EXPECT_EQ(shrunk.net_up_bps, 0.0);
  // Case is ignored and an alias suffix such as ":1" still counts as loopback, but a name that
  // merely begins with "lo" does not.
  for (auto [name, loopback] : {std::pair{"lo", true},
                                {"LO0", true},
                                {"lo0:1", true},
                                {"Loopback1", true},
                                {"lo1", false},
                                {"eth0", false},
                                {"low", false}})
    EXPECT_EQ(hardware::is_loopback(name), loopback) << name;
}

TEST(HwSnapshot, TheHomeFoldersDiskIsTheLongestMountPrefix) {
  using hardware::Disk;
  auto disks = [](std::initializer_list<const char*> mounts) {
    std::vector<Disk> out;
    for (auto m : mounts)
      out.push_back({.mount_point = m});
    return out;
  };
  struct Case {
    std::vector<Disk> disks;
    std::optional<fs::path> home;
    std::optional<std::size_t> chosen;
  };
  // The expected value is an index into the list. Prefixes match whole path components, so
  // /home/ab does not hold /home/a; of two equal mounts the later wins. With no match or no home
  // folder the first disk is taken, even when "/" comes second, and an empty list gives nothing.
  for (const auto& c :
       {Case{disks({"/", "/media/backup"}), "/home/a", 0},
        Case{disks({"/", "/home"}), "/home/a", 1}, Case{disks({"/home", "/"}), "/home/a", 0},
        Case{disks({"/", "/home/ab"}), "/home/a", 0},
        Case{disks({"/", "/home", "/home"}), "/home/a", 2},
        Case{disks({"/data", "/srv"}), "/home/a", 0}, Case{disks({"/data", "/"}), std::nullopt, 0},
        Case{{}, "/home/a", std::nullopt}})
    EXPECT_EQ(hardware::choose_disk(c.disks, c.home), c.chosen)
        << (c.disks.empty() ? "" : c.disks.back().mount_point);
}

TEST(HwSnapshot, DisksAreReadAtMostEvery15Seconds) {
  Machine m;
  // The second mount needs a real directory under the root, since its size is asked of the file
  // system there.
  fs::create_directories(m.root / "home");
  m.put("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                             "/dev/sda2 /home ext4 rw 0 0\n");
  hardware::HwState hw(m.options());
  ASSERT_TRUE(hw.disks);
  ASSERT_EQ(hw.disks->size(), 2u); // proc has no storage of its own
  auto first = hw.snapshot();
  EXPECT_GT(first.disk_total, 0u);
  // The disks vanish; within 15 s the cached figures still answer.
  m.put("/proc/self/mounts", "/dev/sdb1 /gone ext4 rw 0 0\n");
  m.now += 14s;
  EXPECT_EQ(hw.snapshot().disk_total, first.disk_total);
  // Now exactly 15 s after the first reading, which is already enough to read again. The only
  // mount left names a directory that does not exist under the root, so the total drops to zero.
  m.now += 1s;
  EXPECT_EQ(hw.snapshot().disk_total, 0u);
}

TEST(HwSnapshot, BatteriesAndTheirAbsence) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string json;
  };
  // The level comes from capacity, or else from a now/full pair: 30 / 120 = 0.25, and 150 / 100 is
  // capped at 1.0. "Full" counts as charging, "Not charging" does not. A battery with a status but
  // no level is reported as none.
  for (const auto& c : {
           Case{{}, "null"},
           Case{{{"AC/type", "Mains"}}, "null"},
           Case{{{"BAT0/type", "Battery"}, {"BAT0/capacity", "100"}, {"BAT0/status", "Full"}},
                R"({"level":1.0,"charging":true})"},
           Case{{{"BAT0/type", "Battery"},
                 {"BAT0/energy_now", "30"},
                 {"BAT0/energy_full", "120"},
                 {"BAT0/status", "Discharging"}},
                R"({"level":0.25,"charging":false})"},
           Case{{{"BAT1/type", "Battery"},
                 {"BAT1/charge_now", "150"},
                 {"BAT1/charge_full", "100"},
                 {"BAT1/status", "Not charging"}},
                R"({"level":1.0,"charging":false})"},
           Case{{{"BAT0/type", "Battery"}, {"BAT0/status", "Charging"}}, "null"},
       }) {
    // A new root for each case keeps one battery's files from showing up in the next.
    support::TempDir root;
    for (const auto& [file, text] : c.files)
      support::write_file(root / ("sys/class/power_supply/" + file), text + "\n");
    auto battery = hardware::read_battery(root.path());
    EXPECT_EQ(battery ? types::dump(types::to_json(*battery)) : "null", c.json)
        << (c.files.empty() ? "" : c.files[0].first);
  }
}

TEST(HwSnapshot, MissingReadersLeaveZerosAndTheirTexts) {
  support::TempDir empty;
  hardware::HwState hw({.root = empty.path(), .home = fs::path("/home/a")});
  auto s = hw.snapshot();
  EXPECT_EQ(types::dump(hardware::to_json(s)),
            R"({"cpu_total":0.0,"cpu_per_core":[],"ram_used":0,"ram_total":0,"disk_free":0,)"
            R"("disk_total":0,"net_down_bps":0.0,"net_up_bps":0.0,"battery":null,"gpu":null,)"
            R"("os":"Linux","cpu_name":""})");
  // More available than total memory gives no negative use.
  Machine m;
  // The subtraction is held at zero; in unsigned arithmetic 100 - 200 would wrap round to a huge
  // figure.
  m.put("/proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  hardware::HwState odd(m.options());
  EXPECT_EQ(odd.snapshot().ram_used, 0u);
}

TEST(HwSnapshot, TheCommandAnswersOneValuePerProcessorOfThisMachine) {
  support::TempDir data;
  // Runs the built command on the real machine, so the expected values come from sysconf instead
  // of fixture files.
  auto result = support::run_process({support::built_program("src/shell/corvanthis-ipc"),
                                      "--data-dir", data.path().string(), "hardware_snapshot"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  auto json = types::Json::parse(result.out);
  std::vector<std::string> keys;
  // Keys are gathered in the order the parsed object yields them, so the comparison checks their
  // order as well as their names.
  for (const auto& [key, value] : json.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_total", "cpu_per_core", "ram_used", "ram_total",
                                            "disk_free", "disk_total", "net_down_bps", "net_up_bps",
                                            "battery", "gpu", "os", "cpu_name"}));
  EXPECT_EQ(json["cpu_per_core"].size(), std::size_t(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(json["ram_total"].get<std::uint64_t>(),
            std::uint64_t(sysconf(_SC_PHYS_PAGES)) * std::uint64_t(sysconf(_SC_PAGESIZE)));
  // Each run is a new process whose single snapshot has no earlier reading, so the rate is exactly
  // zero whatever the traffic.
  EXPECT_EQ(json["net_down_bps"], 0.0);
  EXPECT_EQ(json["gpu"], nullptr);
}

} // namespace
