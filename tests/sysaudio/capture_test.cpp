// The capture's life with scripted sources: start, idle frames, replacement,
// stops, failed sends, and the answers of the two commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "frames.h"
#include "support/app_env.h"
#include "support/temp_dir.h"
#include "sysaudio/capture.h"
#include "sysaudio/commands.h"

namespace {

using namespace std::chrono_literals;
using sysaudio::Chunk;
using sysaudio::SysAudioError;

// Delivers `chunk` every 10 ms, or nothing when it is empty.
class Scripted final : public sysaudio::Source {
public:
  explicit Scripted(std::optional<Chunk> chunk, std::optional<SysAudioError> refuse = {})
      : chunk_(std::move(chunk)), refuse_(std::move(refuse)) {}
  // With `refuse` set the source never opens and gives that error; otherwise it reports the rate
  // that sine_chunk is computed for.
  std::expected<std::uint32_t, SysAudioError> open() override {
    if (refuse_) return std::unexpected(*refuse_);
    return 48000;
  }
  std::optional<Chunk> read() override {
    // There is no device to wait for, so this sleep sets the pace of whatever loop calls read().
    std::this_thread::sleep_for(10ms);
    // A silent source gives an empty Chunk, not nullopt.
    return chunk_ ? *chunk_ : Chunk{};
  }

private:
  std::optional<Chunk> chunk_;
  std::optional<SysAudioError> refuse_;
};

sysaudio::SourceFactory scripted(std::optional<Chunk> chunk,
                                 std::optional<SysAudioError> refuse = {}) {
  // Captured by value, so the factory can be called after the arguments are gone, and each call
  // makes a new source.
  return [=] { return std::make_unique<Scripted>(chunk, refuse); };
}

// A stereo block of a 1500 Hz sine at `amplitude`, 10 ms long.
Chunk sine_chunk(float amplitude) {
  Chunk chunk{.channels = 2};
  // 480 samples at 48000 Hz are 10 ms and hold exactly 15 periods of 1500 Hz, so repeated chunks
  // join without a jump in phase.
  for (int i = 0; i < 480; ++i) {
    const float v = amplitude * float(std::sin(2.0 * std::numbers::pi * 1500.0 * i / 48000.0));
    // Both channels get the same value, so averaging them to mono keeps the amplitude.
    chunk.samples.insert(chunk.samples.end(), {v, v});
  }
  return chunk;
}

// Collects frames from the capture's worker while the test reads their number. The mutex guards
// `got`; `refuse` is atomic and makes the sender report failure, though the frame is stored first.
// The sender keeps a pointer to this object, which must therefore outlive the capture using it.
struct Frames {
  std::mutex mutex;
  std::vector<std::vector<float>> got;
  std::atomic<bool> refuse = false;
  sysaudio::FrameSender sender() {
    return [this](std::span<const std::uint8_t> frame) {
      std::lock_guard lock(mutex);
      got.push_back(sysaudio_test::floats(frame));
      return !refuse.load();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

struct Capture : ::testing::Test {
  // The running session is shared by the whole process, so one left over from a test that ended
  // early is stopped before the next test.
  void TearDown() override {
    if (auto id = sysaudio::running_session()) (void)sysaudio::stop(*id);
  }
};

TEST_F(Capture, WithoutAudioTheWorkerSendsSilenceAboutEvery64ms) {
  Frames frames;
  auto started = sysaudio::start(7, frames.sender(), scripted(std::nullopt));
  ASSERT_TRUE(started);
  EXPECT_EQ(sysaudio::to_json(*started), types::Json::parse(R"({"rate":48000.0,"os":"linux"})"));
  std::this_thread::sleep_for(650ms);
  ASSERT_TRUE(sysaudio::stop(7));
  // At one frame every 64 ms, 650 ms give about 10; the lower bound leaves room for a busy
  // machine.
  const std::size_t count = frames.count();
  EXPECT_GE(count, 7u);
  EXPECT_LE(count, 11u);
  for (const auto& frame : frames.got) {
    // 3075 floats: the rate, 2048 history samples and 1026 magnitudes, the layout that bin()
    // relies on.
    EXPECT_EQ(frame.size(), 3075u);
    EXPECT_EQ(frame[0], 48000.0f);
    EXPECT_EQ(sysaudio_test::bin(frame, 64), 0.0f);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames.count(), count); // nothing after the stop
}

TEST_F(Capture, AudioGivesAbout47FramesASecondWithTheSine) {
  Frames frames;
  ASSERT_TRUE(sysaudio::start(1, frames.sender(), scripted(sine_chunk(0.5f))));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sysaudio::stop(1));
  // Chunks come every 10 ms here, a little slower than real time.
  EXPECT_GE(frames.count(), 35u);
  // One frame per 1024 new samples makes 48000 / 1024 = 46.9 a second at full pace. Each read
  // sleeps at least 10 ms for 10 ms of sound, so the source cannot run ahead of that.
  EXPECT_LE(frames.count(), 50u);
  // count() takes the same mutex, so this lock must come after the last call to it.
  std::lock_guard lock(frames.mutex);
  // Bins lie 48000 / 2048 = 23.4375 Hz apart, which puts 1500 Hz on bin 64, and the magnitude
  // there is the sine's amplitude.
  EXPECT_NEAR(sysaudio_test::bin(frames.got.back(), 64), 0.5f, 0.02f);
}

TEST_F(Capture, AStartReplacesTheRunningCaptureAndStopsNeedTheirId) {
  Frames first, second;
  ASSERT_TRUE(sysaudio::start(1, first.sender(), scripted(std::nullopt)));
  ASSERT_TRUE(sysaudio::start(2, second.sender(), scripted(std::nullopt)));
  // The second start has returned, so the first capture must be over and this number must not grow
  // any more.
  const std::size_t first_count = first.count();
  ASSERT_TRUE(sysaudio::stop(1)); // not the running one: nothing changes
  EXPECT_EQ(sysaudio::running_session(), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.count(), first_count);
  // 300 ms have room for four idle frames of 64 ms; three are enough here.
  EXPECT_GE(second.count(), 3u);
  ASSERT_TRUE(sysaudio::stop(2));
  EXPECT_EQ(sysaudio::running_session(), std::nullopt);
  ASSERT_TRUE(sysaudio::stop(2)); // nothing running: still fine

  // A start that fails still stopped what ran before it.
  ASSERT_TRUE(sysaudio::start(3, first.sender(), scripted(std::nullopt)));
  auto refused =
      sysaudio::start(4, second.sender(), scripted(std::nullopt, sysaudio::no_sound_server()));
  ASSERT_FALSE(refused);
  // The error comes from the source's open() and reaches the caller through start().
  EXPECT_EQ(refused.error().kind, "unavailable");
  EXPECT_EQ(sysaudio::running_session(), std::nullopt);
}

TEST_F(Capture, AFailedSendEndsTheWorkerButNotTheCapture) {
  Frames frames;
  // Set before the start, so the very first send fails. At the normal pace 300 ms would bring
  // about 14 frames; exactly one shows that the worker gave up at once.
  frames.refuse = true;
  ASSERT_TRUE(sysaudio::start(5, frames.sender(), scripted(sine_chunk(1.0f))));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.count(), 1u);
  // The session keeps its id after its worker has ended, so it still has to be stopped.
  EXPECT_EQ(sysaudio::running_session(), 5u);
  ASSERT_TRUE(sysaudio::stop(5));
}

TEST_F(Capture, CommandsAnswerTheStartInfoOrTheErrorObject) {
  support::AppEnv env;
  sysaudio::register_commands(env.dispatcher);
  {
    // No sound server at this address: the real monitor source says so.
    support::TempDir dir;
    // Nothing creates "none" in the fresh folder, so connecting fails even on a machine with a
    // sound server. The guard puts the variable back at the end of the block.
    support::EnvGuard server("PULSE_SERVER", "unix:" + (dir / "none").string());
    auto answer = env.call("sysaudio_start", {{"sessionId", 9}, {"onFrame", "__CHANNEL__:1"}});
    ASSERT_FALSE(answer);
    // The error object travels as text and is compared character by character, so key order counts
    // too.
    EXPECT_EQ(answer.error(),
              R"({"kind":"unavailable","message":"System audio capture needs a PulseAudio or )"
              R"(PipeWire sound server. Use FILE or MIC instead."})");
  }
  // Session 9 never ran, yet stopping it answers null like any other stop.
  EXPECT_EQ(env.call("sysaudio_stop", {{"sessionId", 9}}), types::Json(nullptr));
  EXPECT_EQ(env.call("sysaudio_stop", {{"sessionId", -1}}),
            std::unexpected(std::string(
                "invalid args `sessionId` for command `sysaudio_stop`: invalid value: integer "
                "`-1`, expected u32")));
}

} // namespace
