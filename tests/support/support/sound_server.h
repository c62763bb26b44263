// A PulseAudio server of a test's own: a null sink as the default and a null
// source (a silent microphone), reached at a socket in a temporary folder, and
// a player of tones into that sink. The monitor of the sink is what
// system-audio capture records.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/live_process.h"
#include "support/temp_dir.h"

namespace support {

class SoundServer {
public:
  // Starts the server; `started()` is false (and `why()` says why) when
  // pulseaudio or pacat is missing or the server does not come up.
  SoundServer();

  bool started() const { return server_ != nullptr; }
  const std::string& why() const { return why_; }
  // "unix:<socket>", the PULSE_SERVER of a client.
  std::string address() const;
  // The environment (NAME=value) of the server's own clients.
  const std::vector<std::string>& env() const { return env_; }

  // Plays a stereo sine of `hz` at `amplitude` for `seconds` into the sink.
  std::unique_ptr<LiveProcess> play_sine(double hz, float amplitude, int seconds);

private:
  TempDir dir_{"corvanthis-pulse"};
  std::string socket_;
  std::vector<std::string> env_;
  std::optional<std::string> pacat_;
  std::unique_ptr<LiveProcess> server_;
  std::string why_;
  int tones_ = 0;
};

} // namespace support
