// The spectrum pipeline over 60 s of 48 kHz stereo audio pushed in 10 ms
// blocks, on one core. Counters: frames per second, and the allocations made
// by pushes after the first (none: the work lists keep their size).
#include "support/bench_scale.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/allocations.h"
#include "sysaudio/pipeline.h"

namespace {

void BM_Pipeline60s(benchmark::State& state) {
  const std::size_t seconds = bench::scaled<std::size_t>(60);
  const std::size_t block = 480;
  std::vector<float> audio(seconds * 48000 * 2);
  for (std::size_t i = 0; i < audio.size() / 2; ++i) {
    const float v = float(std::sin(2.0 * std::numbers::pi * 1500.0 * double(i) / 48000.0));
    audio[2 * i] = audio[2 * i + 1] = v;
  }
  std::size_t frames = 0, late_allocations = 0;
  const sysaudio::FrameSink sink = [&](std::span<const std::uint8_t>) { ++frames; };
  for (auto _ : state) {
    sysaudio::Pipeline pipeline(48000, 2);
    pipeline.push(std::span(audio).first(block * 2), sink);
    const std::size_t before = support::thread_allocations();
    for (std::size_t at = block * 2; at < audio.size(); at += block * 2)
      pipeline.push(std::span(audio).subspan(at, block * 2), sink);
    late_allocations += support::thread_allocations() - before;
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["allocs_after_first_push"] = double(late_allocations);
}

BENCHMARK(BM_Pipeline60s)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
