// The model arena: one prompt put to two to six chat models, one after
// another, each answer streamed to the caller and closed by its measurements.
// Runs share the lab's run registry with probe runs; each contender's chat
// holds the cancel key "arena:{run id}:{index}".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/state.h"
#include "types/json.h"

namespace lab::arena {

using Json = types::Json;

inline constexpr std::size_t kMinModels = 2;
inline constexpr std::size_t kMaxModels = 6;
inline constexpr double kTemperature = 0.7;
inline constexpr std::uint64_t kContext = 8192;

namespace arena_event {
struct Start {
  std::uint64_t index = 0;
  std::string model;
};
struct Token {
  std::uint64_t index = 0;
  std::string text;
};
struct Done {
  std::uint64_t index = 0;
  double seconds = 0;
  double tokens_per_second = 0;
  std::uint64_t tokens = 0;
  double first_token = 0;
};
struct Error {
  std::uint64_t index = 0;
  std::string message;
};
struct Finished {
  bool cancelled = false;
};
using Variant = std::variant<Start, Token, Done, Error, Finished>;
} // namespace arena_event

// One event on an arena run's channel, {"type": ..., fields...}; only written.
struct ArenaEvent : arena_event::Variant {
  using arena_event::Variant::Variant;
};
Json to_json(const ArenaEvent& event);

using Sink = std::function<void(const ArenaEvent&)>;

// An arena participant. `run` returns once this contender's answer has ended,
// having reported it through `sink` ("token"s, then one "done" or "error");
// the driver sends "start" and "finished".
class Contender {
public:
  virtual ~Contender() = default;
  virtual void run(std::uint64_t index, const std::string& model, const std::string& prompt,
                   const Sink& sink) = 0;
};

// The participant that answers through the streaming chat path.
class Live final : public Contender {
public:
  // The application state outlives every command, and so every run.
  // `cannot_chat` names the models that are sent nothing.
  Live(std::string run_id, state::AppState& app, double temperature,
       std::vector<std::string> cannot_chat = {})
      : run_id_(std::move(run_id)), app_(app), temperature_(temperature),
        cannot_chat_(std::move(cannot_chat)) {}
  void run(std::uint64_t index, const std::string& model, const std::string& prompt,
           const Sink& sink) override;

private:
  std::string run_id_;
  state::AppState& app_;
  double temperature_;
  std::vector<std::string> cannot_chat_;
};

// "arena:{run id}:{index}"
std::string contender_key(std::string_view run_id, std::uint64_t index);

// The contenders to run: the models trimmed, blank ones dropped; or the first
// refusal: a blank prompt, too few or too many models, a model given twice.
std::expected<std::vector<std::string>, std::string> validate(std::string_view prompt,
                                                              std::span<const std::string> models);

// Runs validated `models` one at a time through `contender` under `run_id`
// in the lab's registry; "finished" is the last event.
void drive(state::AppState& app, const std::string& run_id, std::span<const std::string> models,
           const std::string& prompt, Contender& contender, const Sink& emit);

// Raises the run's flag and the keys of contenders 0 to 5.
void cancel(state::AppState& app, std::string_view run_id);

} // namespace lab::arena

namespace lab {

// `arena_run` after validation: the driver with a `Live` participant.
void arena_run(state::AppState& app, const std::string& run_id, std::span<const std::string> models,
               const std::string& prompt, const arena::Sink& emit);

} // namespace lab
