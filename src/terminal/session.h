// One open terminal: a login shell on a pseudo-terminal with four threads of
// its own. The writer feeds the shell's input from the command queue; the
// reader puts output chunks (at most 8,192 bytes) on the output queue, which
// holds 64 items and so holds back a shell that writes faster than the page
// reads; the waiter reports the shell's end; the emitter batches output (16 ms
// from a batch's first chunk, or sooner past 32,767 bytes) and hands batches
// and the exit code to the output callback, on its own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "terminal/pty.h"

namespace terminal {

inline constexpr std::size_t kMaxWrite = 1'048'576;   // per call
inline constexpr std::size_t kMaxPending = 4'194'304; // accepted, not yet written

// What the emitter hands over: a batch of output bytes, or the exit code.
using Out = std::variant<std::string, std::int32_t>;
using OutputCallback = std::function<void(Out)>;

// "The terminal is closed."
std::string closed_message();

class Session {
public:
  // Takes over the started shell and starts the four threads. The error is the
  // system's text when the terminal gives no reader or writer; the shell then
  // loses its terminal and is not tracked further.
  static std::expected<std::shared_ptr<Session>, std::string>
  spawn(pty::Child child, std::filesystem::path cwd, OutputCallback output);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::filesystem::path& cwd() const { return cwd_; }

  // Queues the bytes for the shell, within the caps on one call and on input
  // in flight.
  std::expected<void, std::string> write(std::string bytes);
  // Rows and columns are clamped to 2 through 1000.
  std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols);
  // Ends the terminal and returns at once: SIGHUP to the shell's group and the
  // foreground group, SIGKILL to what is left after 1 s, then the terminal
  // closes. The shell's end still reaches the output callback.
  void kill();

  struct Shared;

private:
  Session(std::filesystem::path cwd, std::optional<std::uint32_t> pid,
          std::shared_ptr<Shared> shared);

  std::filesystem::path cwd_;
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<Shared> shared_;
};

// Rows or columns as the terminal takes them: 2 through 1000.
std::uint16_t clamp_size(std::uint64_t value);

// Waits, at most `limit`, until no kill is in progress and every emitter has
// ended; for the program's exit.
void wait_quiet(std::chrono::milliseconds limit);

} // namespace terminal
