// Capture from a real sound server: a PulseAudio of the test's own with a null
// sink as the default, whose monitor the capture records.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "frames.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "sysaudio/capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  support::SoundServer sound;
  if (!sound.started()) GTEST_SKIP() << sound.why();
  support::EnvGuard address("PULSE_SERVER", sound.address());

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
  auto player = sound.play_sine(1500.0, 0.5f, 10);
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
  support::TempDir dir{"corvanthis-sound-ipc"};
  support::LiveProcess ipc({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                            (dir / "data").string(), "--stdin"},
                           sound.env());
  ipc.write("sysaudio_start {\"sessionId\":3,\"onFrame\":\"__CHANNEL__:1\"}\n");
  EXPECT_EQ(ipc.wait_for([](const std::string& l) { return l.starts_with("ANSWER"); }, 10s),
            R"(ANSWER 1 {"rate":48000.0,"os":"linux"})");
  EXPECT_EQ(ipc.wait_for([](const std::string& l) { return l.starts_with("FRAME"); }, 10s),
            "FRAME 1 12300");
  ipc.close_input();
  EXPECT_EQ(ipc.wait(10s), 0);
}

} // namespace
