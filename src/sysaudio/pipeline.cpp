/*
 * Turns interleaved samples into fixed-size frames of history and spectrum. A push mixes to mono,
 * averages groups of samples when the rate calls for it, and shifts the result into the history;
 * each time a hop is full, the history is windowed, transformed and handed to the sink. History,
 * fill level and a half-finished group carry over between pushes, so a stream may be cut into
 * chunks at any whole channel frame. The sink gets a view of a buffer that the next frame
 * overwrites, so it must copy what it keeps.
 */
#include "sysaudio/pipeline.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace sysaudio {
namespace {

static_assert(std::endian::native == std::endian::little,
              "frames are written as the machine's floats, which must be little-endian");

// The float nearest to 2 / (0.42 * 2048): a bin-centred sine of amplitude A
// reads about A.
constexpr float kScale = 0.0023251488f;

void put(std::uint8_t* out, std::size_t index, float value) {
  std::memcpy(out + index * 4, &value, 4);
}

} // namespace

struct Pipeline::Plan {
  kiss_fftr_cfg cfg = nullptr;
  std::array<kiss_fft_cpx, kFftSize / 2 + 1> spectrum{};
  Plan() : cfg(kiss_fftr_alloc(int(kFftSize), 0, nullptr, nullptr)) {
    if (!cfg) throw std::bad_alloc();
  }
  ~Plan() { kiss_fftr_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

// At 44100 the quotient 0.92 rounds to 1, at 96000 it is 2, and at 16000 it rounds to 0 and is
// raised to 1, so low rates pass through undecimated.
std::uint64_t decimation_for(std::uint32_t rate) {
  const float rounded = std::round(float(rate) / 48000.0f);
  std::uint64_t factor = 0;
  if (rounded >= float(std::numeric_limits<std::uint64_t>::max()))
    factor = std::numeric_limits<std::uint64_t>::max();
  else if (rounded > 0.0f)
    factor = std::uint64_t(rounded);
  return std::max<std::uint64_t>(factor, 1);
}

float Pipeline::window_at(std::size_t n) {
  const double x = double(n) * 6.283185307179586 * 0.00048828125;
  return float((std::cos(x) * -0.5 + 0.42) + std::cos(2.0 * x) * 0.08);
}

Pipeline::Pipeline(std::uint32_t rate, std::size_t channels)
    : channels_(std::max<std::size_t>(channels, 1)), decimation_(decimation_for(rate)),
      output_rate_(float(rate) / float(decimation_)), frame_(kFrameBytes),
      plan_(std::make_unique<Plan>()) {
  for (std::size_t n = 0; n < kFftSize; ++n)
    window_[n] = window_at(n);
}

Pipeline::~Pipeline() = default;
// Moving takes the plan along, so a moved-from pipeline must not be pushed to.
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;

void Pipeline::push(std::span<const float> samples, const FrameSink& sink) {
  mono_.clear();
  decimated_.clear();

  if (channels_ > 1) {
    const float scale = 1.0f / float(channels_);
    const std::size_t frames = samples.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
      // Negative zero is the neutral start of a float sum: channels that are all -0.0 still add up
      // to -0.0.
      float sum = -0.0f;
      for (std::size_t c = 0; c < channels_; ++c)
        sum += samples[f * channels_ + c];
      mono_.push_back(sum * scale);
    }
  } else {
    mono_.assign(samples.begin(), samples.end());
  }

  const std::vector<float>* values = &mono_;
  if (decimation_ > 1) {
    for (float value : mono_) {
      group_sum_ += value;
      if (++group_count_ == decimation_) {
        decimated_.push_back(group_sum_ / float(decimation_));
        group_sum_ = 0.0f;
        group_count_ = 0;
      }
    }
    values = &decimated_;
  }

  std::span<const float> rest(*values);
  while (!rest.empty()) {
    // A run never crosses a hop boundary: with 1000 samples filled and 100 waiting, 24 complete
    // the frame and 76 begin the next.
    const std::size_t run = std::min(rest.size(), kHop - fill_);
    std::memmove(history_.data(), history_.data() + run, (kFftSize - run) * sizeof(float));
    std::copy_n(rest.begin(), run, history_.end() - run);
    rest = rest.subspan(run);
    fill_ += run;
    if (fill_ == kHop) {
      fill_ = 0;
      frame(sink);
    }
  }
}

void Pipeline::frame(const FrameSink& sink) {
  for (std::size_t k = 0; k < kFftSize; ++k)
    windowed_[k] = history_[k] * window_[k];
  kiss_fftr(plan_->cfg, windowed_.data(), plan_->spectrum.data());
  for (std::size_t k = 0; k < kHop; ++k) {
    const auto& bin = plan_->spectrum[k];
    magnitudes_[k] = std::sqrt(bin.i * bin.i + bin.r * bin.r) * kScale;
  }
  magnitudes_[kHop] = magnitudes_[kHop + 1] = 0.0f;

  std::uint8_t* out = frame_.data();
  put(out, 0, output_rate_);
  for (std::size_t k = 0; k < kFftSize; ++k)
    put(out, 1 + k, history_[k]);
  for (std::size_t k = 0; k < kBins; ++k)
    put(out, 1 + kFftSize + k, magnitudes_[k]);
  sink(frame_);
}

} // namespace sysaudio
