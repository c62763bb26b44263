// The spectrum pipeline: interleaved captured samples in, 12,300-byte frames
// out. Channels are mixed down to mono, the rate is decimated towards 48 kHz,
// the last 2048 mono samples are kept, and every 1024 new samples a
// Blackman-windowed 2048-point transform gives 1024 magnitudes.
//
// Frame layout, little-endian 32-bit floats (3075 values): the output rate,
// the 2048 history samples oldest first, the magnitudes of bins 0 to 1023, and
// two zeros.
//
// A plain single-threaded object. The transform is planned once; a push
// allocates only while its work lists grow past their earlier size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace sysaudio {

inline constexpr std::size_t kFftSize = 2048;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kBins = 1026;
inline constexpr std::size_t kFrameValues = 1 + kFftSize + kBins;
inline constexpr std::size_t kFrameBytes = kFrameValues * 4; // 12,300

using FrameSink = std::function<void(std::span<const std::uint8_t> frame)>;

class Pipeline {
public:
  // `rate` is the capture rate in Hz; `channels` the interleaved count (0 as 1).
  Pipeline(std::uint32_t rate, std::size_t channels);
  ~Pipeline();
  Pipeline(Pipeline&&) noexcept;
  Pipeline& operator=(Pipeline&&) noexcept;

  // Adds interleaved samples; calls `sink` once per completed frame, in order.
  // A trailing partial frame of channels is dropped.
  void push(std::span<const float> samples, const FrameSink& sink);

  float output_rate() const { return output_rate_; }
  std::size_t channels() const { return channels_; }
  std::uint64_t decimation() const { return decimation_; }
  std::size_t fill() const { return fill_; }
  std::span<const float> magnitudes() const { return magnitudes_; }

  // The periodic Blackman window value at n of 2048.
  static float window_at(std::size_t n);

private:
  void frame(const FrameSink& sink);

  std::array<float, kFftSize> history_{};
  std::size_t fill_ = 0;
  std::array<float, kFftSize> window_{};
  std::array<float, kFftSize> windowed_{};
  std::vector<float> mono_;
  std::vector<float> decimated_;
  std::array<float, kBins> magnitudes_{};
  std::size_t channels_ = 1;
  std::uint64_t decimation_ = 1;
  std::uint64_t group_count_ = 0;
  float group_sum_ = 0.0f;
  float output_rate_ = 0.0f;
  std::vector<std::uint8_t> frame_;
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

// max(1, round(rate / 48000)) in 32-bit float, halves away from zero.
std::uint64_t decimation_for(std::uint32_t rate);

} // namespace sysaudio
