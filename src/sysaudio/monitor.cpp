// The Linux capture layer: the monitor source of the default sink, recorded
// through the sound server's simple API (PulseAudio, or PipeWire's pulse
// server) as 48 kHz stereo float, read in pieces of 10 ms so that a stop is
// seen within one piece.
#include "sysaudio/capture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <fmt/format.h>

namespace sysaudio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;
constexpr std::size_t kPieceFrames = kRate / 100;

class Monitor final : public Source {
public:
  ~Monitor() override {
    if (stream_) pa_simple_free(stream_);
  }

  std::expected<std::uint32_t, SysAudioError> open() override {
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE, .rate = kRate, .channels = kChannels};
    const std::uint32_t piece_bytes = std::uint32_t(kPieceFrames * kChannels * sizeof(float));
    const pa_buffer_attr attr{.maxlength = std::uint32_t(-1),
                              .tlength = std::uint32_t(-1),
                              .prebuf = std::uint32_t(-1),
                              .minreq = std::uint32_t(-1),
                              .fragsize = piece_bytes};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "Corvanthis", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                            "System audio", &spec, nullptr, &attr, &error);
    if (stream_) return kRate;
    switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_TIMEOUT:
      return std::unexpected(no_sound_server());
    default:
      return std::unexpected(
          failed(fmt::format("cannot start the capture: {}", pa_strerror(error))));
    }
  }

  std::optional<Chunk> read() override {
    Chunk chunk{.samples = std::vector<float>(kPieceFrames * kChannels), .channels = kChannels};
    int error = 0;
    if (pa_simple_read(stream_, chunk.samples.data(), chunk.samples.size() * sizeof(float),
                       &error) < 0)
      return std::nullopt;
    return chunk;
  }

private:
  pa_simple* stream_ = nullptr;
};

} // namespace

std::unique_ptr<Source> monitor_source() {
  return std::make_unique<Monitor>();
}

} // namespace sysaudio
