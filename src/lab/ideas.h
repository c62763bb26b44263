// Idea reels: three fixed reels (DOMAIN, TWIST, CONSTRAINT) rolled from a
// hexadecimal seed, and a chat model writing a project idea from the picks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "ollama/chat.h"
#include "types/json.h"

namespace lab::ideas {

using Json = types::Json;
using Picks = std::array<std::string, 3>;

inline constexpr std::array<std::string_view, 3> kReelNames = {"DOMAIN", "TWIST", "CONSTRAINT"};
// The entries of each reel, in `kReelNames` order.
std::array<std::span<const std::string_view>, 3> reels();

// The entries that the first three SplitMix64 outputs from `seed` select.
Picks roll_idea(std::uint64_t seed);

// A seed as the user gives it: trimmed, an optional "0x"/"0X" prefix, then an
// optional "+" and hexadecimal digits up to 2^64 - 1. The error is
// "\"{trimmed}\" is not a hex seed (0-9, A-F)."
std::expected<std::uint64_t, std::string> parse_seed(std::string_view text);
// A seed drawn from the system's random source, eight digits when shown.
std::uint64_t random_seed();
// Upper-case hexadecimal, no prefix or leading zeros.
std::string shown_seed(std::uint64_t seed);

struct Roll {
  std::string seed;
  Picks picks;
};
Json to_json(const Roll& roll);

// `idea_roll`: the given seed, or a random one when it is absent or blank;
// each non-blank text of `locked` (first three elements) replaces its pick.
std::expected<Roll, std::string> roll(const std::optional<std::string>& seed,
                                      std::span<const std::optional<std::string>> locked);

struct IdeaRequest {
  std::string model;
  std::vector<std::string> picks;
};

// The one user message asking for an idea from the three picks.
std::string idea_prompt(std::span<const std::string> picks);

// `idea_generate`: validates, then streams the model's idea to `emit` under
// the cancel key "idea:{gen_id}"; the error is one of the two refusals.
std::expected<void, std::string> generate(state::AppState& app, const std::string& gen_id,
                                          const IdeaRequest& request, const ollama::Emit& emit);

// "idea:{gen_id}"
std::string idea_key(std::string_view gen_id);

} // namespace lab::ideas

namespace types {
template <> std::expected<lab::ideas::IdeaRequest, std::string> read(const Json& value);
} // namespace types
