// Capture from a real sound server: a PulseAudio of the test's own with a null
// sink as the default, whose monitor the capture records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "frames.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "sysaudio/capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct Frames {
  std::mutex mutex;
  std::vector<std::vector<float>> got;
  sysaudio::FrameSender sender() {
    return [this](std::span<const std::uint8_t> frame) {
      std::lock_guard lock(mutex);
      got.push_back(sysaudio_test::floats(frame));
      return true;
    };
  }
  // Frames that arrive during `span`, and the last of them.
  std::pair<std::size_t, std::vector<float>> over(std::chrono::milliseconds span) {
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = got.size();
    }
    std::this_thread::sleep_for(span);
    std::lock_guard lock(mutex);
    return {got.size() - before, got.empty() ? std::vector<float>{} : got.back()};
  }
};

TEST(SoundServer, TheMonitorOfTheDefaultSinkGivesFramesOfWhatPlays) {
  const auto pulseaudio = on_path("pulseaudio");
  const auto pacat = on_path("pacat");
  if (!pulseaudio || !pacat) GTEST_SKIP() << "pulseaudio and pacat are installed by scripts/setup";

  support::TempDir dir{"corvanthis-pulse"};
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string socket = (dir / "native").string();
  const std::vector<std::string> env = {
      "HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
      "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string(), "PULSE_SERVER=unix:" + socket};
  support::LiveProcess server({*pulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--use-pid-file=no", "--log-target=stderr", "-L",
                               "module-null-sink sink_name=corvanthis_test rate=48000", "-L",
                               "module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                              env);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(socket)) << "the sound server did not start";
  support::EnvGuard address("PULSE_SERVER", "unix:" + socket);

  Frames frames;
  auto started = sysaudio::start(11, frames.sender());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(sysaudio::to_json(*started), types::Json::parse(R"({"rate":48000.0,"os":"linux"})"));

  // Nothing plays: frames keep coming, all silent. An idle null sink hands
  // its monitor silence in bursts, so the worker's idle frames fill the gaps.
  std::this_thread::sleep_for(300ms);
  auto [quiet_count, quiet] = frames.over(1000ms);
  EXPECT_GE(quiet_count, 14u);
  EXPECT_LE(quiet_count, 60u);
  ASSERT_EQ(quiet.size(), 3075u);
  for (std::size_t k = 0; k < 1026; ++k)
    ASSERT_EQ(sysaudio_test::bin(quiet, k), 0.0f) << k;

  // A 1500 Hz sine at half scale, ten seconds of it.
  const fs::path tone = dir / "tone.raw";
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 48000 * 10; ++i) {
      const float v = 0.5f * float(std::sin(2.0 * std::numbers::pi * 1500.0 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), 4);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  support::LiveProcess player({*pacat, "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "--latency-msec=20", "--device=corvanthis_test",
                               tone.string()},
                              env);
  std::this_thread::sleep_for(800ms);
  auto [loud_count, loud] = frames.over(1000ms);
  EXPECT_GE(loud_count, 40u);
  EXPECT_LE(loud_count, 55u);
  ASSERT_EQ(loud.size(), 3075u);
  // A frame whose window met a gap of the player (a loaded machine) reads
  // lower; the steady tone reads 0.5 in its bin.
  float steady = sysaudio_test::bin(loud, 64);
  for (int attempt = 0; attempt < 10 && std::abs(steady - 0.5f) > 0.05f; ++attempt) {
    auto [count, frame] = frames.over(100ms);
    if (frame.size() == 3075u) steady = sysaudio_test::bin(frame, 64);
  }
  EXPECT_NEAR(steady, 0.5f, 0.05f);

  ASSERT_TRUE(sysaudio::stop(11));
  EXPECT_EQ(sysaudio::running_session(), std::nullopt);

  // Through the command surface: raw frames on the channel until the end of
  // input, when the capture stops with the program.
  support::LiveProcess ipc({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                            (dir / "data").string(), "--stdin"},
                           env);
  ipc.write("sysaudio_start {\"sessionId\":3,\"onFrame\":\"__CHANNEL__:1\"}\n");
  EXPECT_EQ(ipc.wait_for([](const std::string& l) { return l.starts_with("ANSWER"); }, 10s),
            R"(ANSWER 1 {"rate":48000.0,"os":"linux"})");
  EXPECT_EQ(ipc.wait_for([](const std::string& l) { return l.starts_with("FRAME"); }, 10s),
            "FRAME 1 12300");
  ipc.close_input();
  EXPECT_EQ(ipc.wait(10s), 0);
}

} // namespace
