// System-audio capture: at most one capture per process, identified by the
// caller's session id, streaming spectrum frames (pipeline.h) to a sender.
//
// Threads: "sysaudio-sck" opens the source, reports the start and reads audio
// into the chunk channel until stopped; "sysaudio-worker" runs the pipeline
// and sends the frames, with one frame of silence for every 3 hops of audio
// time without a chunk. The process-wide slot is locked only to take a
// session out or put one in; stopping always runs outside the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/json.h"

namespace sysaudio {

// The one command error that is an object. `kind` is "permission",
// "unavailable" or "failed".
struct SysAudioError {
  std::string kind;
  std::string message;
};
types::Json to_json(const SysAudioError& error);

SysAudioError failed(std::string message);

// "System audio capture needs a PulseAudio or PipeWire sound server. Use FILE
// or MIC instead."
SysAudioError no_sound_server();

struct StartInfo {
  float rate = 0.0f;
  std::string os = "linux";
};
types::Json to_json(const StartInfo& info);

// One block of captured audio, interleaved by frame.
struct Chunk {
  std::vector<float> samples;
  std::size_t channels = 1;
};

// Where captured audio comes from: the sound server's monitor on a real
// machine, a script of chunks in tests. Used on the capture thread only.
class Source {
public:
  virtual ~Source() = default;
  // Starts the stream and answers its sample rate.
  virtual std::expected<std::uint32_t, SysAudioError> open() = 0;
  // Waits for about one piece (10 ms) of audio: a chunk, possibly empty when
  // nothing came; nullopt when the stream has failed for good.
  virtual std::optional<Chunk> read() = 0;
};
using SourceFactory = std::function<std::unique_ptr<Source>()>;

// The monitor of the default sink through the sound server, 48 kHz stereo float.
std::unique_ptr<Source> monitor_source();

// Sends one frame; false once the receiver is gone.
using FrameSender = std::function<bool(std::span<const std::uint8_t> frame)>;

// Stops any running capture, then starts one. Blocks until the capture is
// running or has failed.
std::expected<StartInfo, SysAudioError> start(std::uint32_t session_id, FrameSender frames,
                                              const SourceFactory& source = monitor_source);

// Stops the capture when it is the one of `session_id`; otherwise nothing.
std::expected<void, std::string> stop(std::uint32_t session_id);

// Stops whatever capture runs, whatever its id (the program's exit).
void stop_running();

// The id of the capture in the slot, if any.
std::optional<std::uint32_t> running_session();

} // namespace sysaudio
