// Reading the floats of a spectrum frame back, for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sysaudio/pipeline.h"

namespace sysaudio_test {

inline std::vector<float> floats(std::span<const std::uint8_t> frame) {
  std::vector<float> out(frame.size() / 4);
  std::memcpy(out.data(), frame.data(), out.size() * 4);
  return out;
}

// Bin k's magnitude in a frame's floats.
inline float bin(const std::vector<float>& frame, std::size_t k) {
  return frame[1 + sysaudio::kFftSize + k];
}

} // namespace sysaudio_test
