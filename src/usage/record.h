// Recording model calls: every call handed over becomes one priced row.
//
// `record`, the recorder callback and `record_call_cached` run on the
// caller's thread and take the database lock themselves, so the caller must
// not hold it. A failed write is reported on standard error and never to the
// caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "usage/pricing.h"

namespace state {
struct AppState;
class StateRegistry;
} // namespace state

namespace usage {

// What a caller hands over for one model call.
struct NewUsage {
  std::optional<double> cost; // reported by the provider or program, US dollars
  std::string source;         // feature word: "agent", "chat", "lab", ...
  std::string provider;
  std::string model;
  std::string ref;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  bool local = false;          // served by the local model server
  bool api_equivalent = false; // ran under a subscription sign-in
};

// Prices the call and writes its row. A call without tokens and without a
// reported cost writes nothing.
void record(state::AppState& app, NewUsage usage);

using Recorder = std::function<void(NewUsage)>;

// A callback that finds the application state in `registry` on every call and
// records through it; callable from any thread. The registry must outlive it.
Recorder recorder(const state::StateRegistry& registry);

// Token counts of one model reply.
struct ReplyTokens {
  std::optional<double> cost;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// Reads a chat-completions reply's "usage" object or the local model server's
// eval counts; none when the reply has neither.
std::optional<ReplyTokens> tokens_in_reply(const Json& reply);

// Records one reply of `model` (a model reference): a reference without a
// provider part is a local call, whose reported cost is dropped.
void record_call_cached(state::AppState& app, std::string_view source, std::string_view model,
                        const ReplyTokens& tokens, std::uint64_t cached, std::string_view ref);

} // namespace usage
