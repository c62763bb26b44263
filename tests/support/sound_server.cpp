/*
 * Runs a private PulseAudio daemon with a null sink and a null source, so sound can be played
 * without hardware. The constructor finds the programs, starts the daemon and waits for its
 * socket; on failure it leaves the reason in why_. Playback writes a tone to a file and hands it
 * to pacat, which finds the daemon through the shared env_.
 */
#include "support/sound_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    // Without a further colon, substr takes all that is left. An empty entry, as in "/a::/b",
    // leaves the bare name, which is looked up in the current folder.
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

} // namespace

SoundServer::SoundServer() {
  const auto pulseaudio = on_path("pulseaudio");
  pacat_ = on_path("pacat");
  if (!pulseaudio || !pacat_) {
    why_ = "pulseaudio and pacat are installed by scripts/setup";
    return;
  }
  const fs::path runtime = dir_ / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  socket_ = (dir_ / "native").string();
  // address() reads socket_, so socket_ has to be set first.
  env_ = {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string(), "PULSE_SERVER=" + address()};
  // With -n the default start-up script is skipped and just the modules given here load; the idle
  // time of -1 keeps the daemon running while no client is connected.
  server_ = std::make_unique<LiveProcess>(
      std::vector<std::string>{*pulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--use-pid-file=no", "--log-target=stderr", "-L",
                               "module-null-sink sink_name=corvanthis_test rate=48000", "-L",
                               "module-null-source source_name=corvanthis_mic", "-L",
                               "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
      env_);
  // The socket file marks the daemon as ready. 500 waits of 20 ms give it about 10 seconds.
  for (int i = 0; i < 500 && !fs::exists(socket_); ++i)
    std::this_thread::sleep_for(20ms);
  if (!fs::exists(socket_)) {
    server_.reset();
    why_ = "the sound server did not start";
  }
}

std::string SoundServer::address() const {
  return "unix:" + socket_;
}

// Needs pacat_ to have been found. The counter gives each call its own file, so a tone still
// playing is not overwritten.
std::unique_ptr<LiveProcess> SoundServer::play_sine(double hz, float amplitude, int seconds) {
  const fs::path tone = dir_ / ("tone-" + std::to_string(tones_++) + ".raw");
  {
    // This scope closes the stream, flushing the samples to disk before pacat opens the file.
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 48000 * seconds; ++i) {
      // At 12000 Hz each step is a quarter turn, so the samples run close to 0, amplitude, 0,
      // -amplitude.
      const float v = amplitude * float(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
      // The same sample goes to left and right, 8 bytes a frame: one second takes 384000 bytes.
      out.write(reinterpret_cast<const char*>(&v), 4);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  return std::make_unique<LiveProcess>(
      std::vector<std::string>{*pacat_, "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "--latency-msec=20", "--device=corvanthis_test",
                               tone.string()},
      env_);
}

} // namespace support
