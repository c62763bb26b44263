// The spectrum pipeline: downmix, decimation, history, window and frames.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "frames.h"
#include "sysaudio/pipeline.h"

namespace {

using sysaudio::kFftSize;
using sysaudio::Pipeline;
using sysaudio_test::bin;
using sysaudio_test::floats;

// Keeps the byte size next to the floats because floats() divides by 4 and would hide up to three
// stray bytes. The sink points to this object, which must outlive the pushes.
struct Collect {
  std::vector<std::vector<float>> frames;
  std::vector<std::size_t> sizes;
  sysaudio::FrameSink sink() {
    return [this](std::span<const std::uint8_t> frame) {
      sizes.push_back(frame.size());
      frames.push_back(floats(frame));
    };
  }
};

std::vector<float> sine(double hz, double amplitude, std::size_t n, double rate = 48000.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
  return out;
}

TEST(Pipeline, FramesCarryRateHistoryAndMagnitudes) {
  Pipeline pipeline(48000, 1);
  Collect got;
  auto sink = got.sink();
  std::vector<float> ramp(1024);
  // The values all differ, none is 0, and multiples of 1/2048 are exact in a float, so a shifted
  // or missing sample shows up in an exact comparison.
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = float(i + 1) / 2048.0f;
  pipeline.push(std::span(ramp).first(1000), sink);
  EXPECT_TRUE(got.frames.empty()); // fewer than 1024 new samples
  pipeline.push(std::span(ramp).subspan(1000), sink);
  ASSERT_EQ(got.frames.size(), 1u);
  // 1 rate + 2048 history samples + 1026 magnitudes are 3075 floats of 4 bytes.
  EXPECT_EQ(got.sizes[0], 12'300u);
  const auto& frame = got.frames[0];
  EXPECT_EQ(frame[0], 48000.0f);
  // 1024 zeros, then the first 1024 samples, oldest first.
  for (std::size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(frame[1 + i], 0.0f) << i;
  for (std::size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(frame[1 + 1024 + i], ramp[i]) << i;
  // These byte offsets are floats 3073 and 3074, bins 1024 and 1025. They stay 0 although the
  // input is not silent.
  EXPECT_EQ(frame[12'292 / 4], 0.0f);
  EXPECT_EQ(frame[12'296 / 4], 0.0f);
}

TEST(Pipeline, AFullScaleSineOnBin64) {
  Pipeline pipeline(48000, 1);
  Collect got;
  // 2048 samples give two frames. The first still has 1024 zeros in its history; only the second
  // is filled with the sine, so that one is examined.
  pipeline.push(sine(1500.0, 1.0, 2048), got.sink());
  ASSERT_EQ(got.frames.size(), 2u);
  const auto& frame = got.frames[1];
  // 1500 Hz is 64 bins of 23.4375 Hz, exactly 64 periods in the window. The window spreads such a
  // sine evenly to both sides, 0.595 one bin away and 0.095 two, and from four bins away almost
  // nothing is left.
  EXPECT_NEAR(bin(frame, 64), 1.0f, 0.01f);
  EXPECT_NEAR(bin(frame, 63), 0.595f, 0.01f);
  EXPECT_NEAR(bin(frame, 65), 0.595f, 0.01f);
  EXPECT_NEAR(bin(frame, 62), 0.095f, 0.01f);
  EXPECT_NEAR(bin(frame, 66), 0.095f, 0.01f);
  for (std::size_t k : {0u, 10u, 60u, 68u, 200u, 1023u})
    EXPECT_LT(bin(frame, k), 1e-3f) << k;

  // Every magnitude agrees with a double-precision DFT of the same window.
  std::vector<double> windowed(kFftSize);
  // The input is the history carried in the frame itself, so the check covers the samples the
  // magnitudes claim to describe.
  for (std::size_t n = 0; n < kFftSize; ++n)
    windowed[n] = double(frame[1 + n]) * double(Pipeline::window_at(n));
  for (std::size_t k = 0; k < 1024; ++k) {
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < kFftSize; ++n) {
      // k * n is reduced modulo 2048 first: whole turns change nothing, and small angles keep the
      // sine and cosine accurate.
      const double angle = -2.0 * std::numbers::pi * double(k * n % kFftSize) / double(kFftSize);
      re += windowed[n] * std::cos(angle);
      im += windowed[n] * std::sin(angle);
    }
    // The factor scales the raw sum so that a full-scale sine on a bin reads 1, as bin 64 does
    // above.
    ASSERT_NEAR(bin(frame, k), std::hypot(re, im) * 0.0023251488, 1e-4) << k;
  }
}

TEST(Pipeline, RunsSplitAtHopsAndCarryTheirRest) {
  Pipeline pipeline(48000, 1);
  Collect got;
  // 3000 = 2 * 1024 + 952: two frames go out and 952 samples wait for the next push.
  pipeline.push(std::vector<float>(3000, 0.25f), got.sink());
  EXPECT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(pipeline.fill(), 952u);
}

TEST(Pipeline, DownmixDropsAPartialFrameOfChannels) {
  Pipeline two(48000, 2);
  Collect got;
  // The pairs average to 0.5 and 0.5. The 7 has no partner and is dropped when the call ends;
  // carried over, it would pair with the next 0 and give 3.5.
  two.push(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 7.0f}, got.sink());
  // 2 + 1022 mono samples are exactly the 1024 that release a frame.
  two.push(std::vector<float>(2 * 1022, 0.0f), got.sink());
  ASSERT_EQ(got.frames.size(), 1u);
  const auto& history = got.frames[0];
  EXPECT_EQ(history[1 + 1024], 0.5f);
  EXPECT_EQ(history[1 + 1025], 0.5f);
  EXPECT_EQ(history[1 + 1026], 0.0f); // the fifth sample is lost

  Pipeline three(48000, 3);
  Collect got3;
  std::vector<float> frames;
  for (int i = 0; i < 1024; ++i)
    frames.insert(frames.end(), {0.5f, 0.25f, 0.25f});
  three.push(frames, got3.sink());
  ASSERT_EQ(got3.frames.size(), 1u);
  // 0.5 + 0.25 + 0.25 is exact, so the result must equal the sum times the rounded 1/3 to the last
  // bit. Index 1 + 2047 is the newest sample.
  EXPECT_EQ(got3.frames[0][1 + 2047], 1.0f * (1.0f / 3.0f));
}

TEST(Pipeline, DecimationGroupsCarryAcrossCalls) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t factor;
  };
  // The factors fit rate / 48000 rounded to the nearest whole number and at least 1: 71999 is just
  // under 1.5 and gives 1, 72000 is 1.5 and gives 2, 8000 gives 1.
  for (auto c : {Case{48000, 1}, Case{96000, 2}, Case{24000, 1}, Case{71999, 1}, Case{72000, 2},
                 Case{8000, 1}, Case{192000, 4}})
    EXPECT_EQ(sysaudio::decimation_for(c.rate), c.factor) << c.rate;
  // A channel count of 0 is treated as mono.
  EXPECT_EQ(Pipeline(96000, 0).channels(), 1u);
  EXPECT_EQ(Pipeline(96000, 1).output_rate(), 48000.0f);

  Pipeline pipeline(96000, 1);
  Collect got;
  // With factor 2 this sample waits alone until the next call brings its partner. In all 1 + 3 +
  // 2044 = 2048 samples become 1024, one frame.
  pipeline.push(std::vector<float>{1.0f}, got.sink());
  pipeline.push(std::vector<float>{3.0f, 5.0f, 7.0f}, got.sink());
  pipeline.push(std::vector<float>(2044, 0.0f), got.sink());
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0][0], 48000.0f);
  EXPECT_EQ(got.frames[0][1 + 1024], 2.0f); // (1 + 3) / 2
  EXPECT_EQ(got.frames[0][1 + 1025], 6.0f); // (5 + 7) / 2
}

TEST(Pipeline, SilenceIsExactlyZeroAndTheWindowPeaksAtTheMiddle) {
  Pipeline pipeline(48000, 2);
  Collect got;
  // 4096 values in two channels are 2048 mono samples, hence two frames.
  pipeline.push(std::vector<float>(4096, 0.0f), got.sink());
  ASSERT_EQ(got.frames.size(), 2u);
  for (const auto& frame : got.frames)
    for (std::size_t k = 0; k < 1026; ++k)
      ASSERT_EQ(bin(frame, k), 0.0f) << k;
  EXPECT_EQ(Pipeline::window_at(1024), 1.0f);
  // At its edge the window is zero but for rounding. Asking for a tiny negative value pins down
  // how it is computed, not just its shape.
  EXPECT_LT(Pipeline::window_at(0), 0.0f);
  EXPECT_GT(Pipeline::window_at(0), -1e-16f);
}

} // namespace
