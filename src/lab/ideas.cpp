/*
 * Turns a seed into three picks, one from each fixed reel, and asks a chat model for a project
 * idea built on them. Rolling and generating are separate steps: `roll` parses or draws a seed,
 * lets `roll_idea` index the reels with it and then lays the locked texts over the outcome, while
 * `generate` takes whatever picks its request holds, whether or not a reel contains them. Reel
 * order ties everything together, since positions 0, 1 and 2 mean the same thing in the tables, in
 * `Picks` and in the prompt. Nothing here keeps mutable state between calls, so a seed alone
 * decides a roll before locks.
 */
#include "lab/ideas.h"

#include <cctype>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "ollama/chat_core/chat_core.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"

namespace lab::ideas {
namespace {

// Position matters in these tables: a seed selects by index, so adding, removing or reordering
// entries changes what existing seeds roll.
constexpr std::string_view kDomain[] = {"live music",
                                        "trading",
                                        "video games",
                                        "local AI models",
                                        "music production",
                                        "fitness",
                                        "cooking",
                                        "travel",
                                        "personal finance",
                                        "cats",
                                        "sports betting odds",
                                        "studying",
                                        "home renovation",
                                        "crypto",
                                        "productivity",
                                        "group chats",
                                        "generative art",
                                        "weather",
                                        "sleep",
                                        "concert tickets",
                                        "dating",
                                        "plants",
                                        "film",
                                        "fashion",
                                        "space"};
constexpr std::string_view kTwist[] = {"but it's a roguelike",
                                       "run by local agents",
                                       "ASCII-only interface",
                                       "multiplayer",
                                       "fully offline",
                                       "voice-first",
                                       "built for your friend group",
                                       "turns data into music",
                                       "with daily streaks",
                                       "as a menu bar app",
                                       "as a browser extension",
                                       "as a phone widget",
                                       "that predicts the future",
                                       "with a leaderboard",
                                       "as a terminal app",
                                       "that roasts you"};
constexpr std::string_view kConstraint[] = {"ship it in a weekend",
                                            "under 500 lines",
                                            "no backend",
                                            "first dollar within 7 days",
                                            "zero cloud calls",
                                            "single HTML file",
                                            "only uses Ollama",
                                            "one screen only",
                                            "no login",
                                            "works on a phone",
                                            "must be free to run",
                                            "keyboard only",
                                            "under 1 MB",
                                            "needs no API keys"};
// The sizes are the divisors in `roll_idea`, so a changed count would remap almost every seed.
// This stops the build when that happens by accident.
static_assert(std::size(kDomain) == 25 && std::size(kTwist) == 16 && std::size(kConstraint) == 14);

// A remainder by this span is at most EFFFFFFE, so adding the base gives 10000000 to FFFFFFFE:
// eight hex digits, the first never zero.
constexpr std::uint64_t kSeedSpan = 0xEFFFFFFF;
constexpr std::uint64_t kSeedBase = 0x10000000;

// SplitMix64 with its published constants.
struct SplitMix64 {
  // Any start value works, 0 included, because the increment is added before mixing. The unsigned
  // arithmetic wraps modulo 2^64, which the algorithm relies on.
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

// Returns 0 to 15, or -1 for any other character, so 'b' and 'B' both give 11. Callers must test
// for -1 before shifting the digit in.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank(std::string_view text) {
  return text::trim(text).empty();
}

constexpr auto kRequestFields = std::tuple{
    types::record::required("model", &IdeaRequest::model),
    types::record::required("picks", &IdeaRequest::picks),
};

} // namespace

// The spans view tables with static storage, so they stay valid for the whole run. Their order
// must match `kReelNames` and the order in which `idea_prompt` uses the picks.
std::array<std::span<const std::string_view>, 3> reels() {
  return {std::span<const std::string_view>(kDomain), std::span<const std::string_view>(kTwist),
          std::span<const std::string_view>(kConstraint)};
}

// Each reel uses up one generator output, taken modulo its size: an output of 57 on the 25 domains
// gives index 7, "travel". Every reel is rolled even if `roll` replaces it later, so locking one
// reel never shifts the others.
Picks roll_idea(std::uint64_t seed) {
  SplitMix64 generator{seed};
  Picks picks;
  const auto all = reels();
  for (std::size_t i = 0; i < all.size(); ++i)
    picks[i] = std::string(all[i][generator.next() % all[i].size()]);
  return picks;
}

std::expected<std::uint64_t, std::string> parse_seed(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Quotes the trimmed input with its prefix still on, not the remaining digits, so users see what
  // they typed.
  auto refuse = [&] {
    return std::unexpected(fmt::format("\"{}\" is not a hex seed (0-9, A-F).", trimmed));
  };
  std::string_view digits = trimmed;
  // The prefix goes before the sign, so "0x+1F" reads as 31, while "+0x1F" is refused at the 'x'.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Catches blank input as well as a lone "0x" or "+", which would otherwise pass as seed 0.
  if (digits.empty()) return refuse();
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = hex_digit(c);
    // A value above this limit already uses its top four bits, and the shift would drop them.
    // Sixteen F's still pass, a seventeenth digit after them does not, and extra leading zeros do
    // no harm because the value stays 0.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return refuse();
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::uint64_t random_seed() {
  std::uint64_t r = 0;
  // `RAND_bytes` reports success with 1 only. On any other outcome the seed is put together from
  // two draws of the standard random device.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    std::random_device device;
    r = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  return r % kSeedSpan + kSeedBase;
}

// `parse_seed` reads this form back to the same number, so a shown seed can be entered again to
// repeat its roll. Zero is shown as "0".
std::string shown_seed(std::uint64_t seed) {
  return fmt::format("{:X}", seed);
}

// The seed goes out as text, so a seed near 2^64 keeps all its digits even for readers that hold
// numbers as doubles.
Json to_json(const Roll& roll) {
  return {{"seed", roll.seed},
          {"picks", Json::array({roll.picks[0], roll.picks[1], roll.picks[2]})}};
}

// A blank seed counts as none, but a malformed one is an error and never falls back to a random
// roll. The returned seed is normalised: " 0x00ff" comes back as "FF".
std::expected<Roll, std::string> roll(const std::optional<std::string>& seed,
                                      std::span<const std::optional<std::string>> locked) {
  std::uint64_t value = 0;
  if (seed && !blank(*seed)) {
    auto parsed = parse_seed(*seed);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    value = *parsed;
  } else {
    value = random_seed();
  }
  Roll out{.seed = shown_seed(value), .picks = roll_idea(value)};
  // Both bounds are needed, as `locked` may be shorter or longer than three. A locked text is
  // copied untrimmed, and the seed in the result still describes the roll without locks.
  for (std::size_t i = 0; i < out.picks.size() && i < locked.size(); ++i)
    if (locked[i] && !blank(*locked[i])) out.picks[i] = *locked[i];
  return out;
}

// Needs at least three picks, because it indexes them unchecked; `generate` makes sure of that
// first. Picks are format arguments, so braces inside them are plain text.
std::string idea_prompt(std::span<const std::string> picks) {
  return fmt::format("Invent one specific, buildable software project idea from these three "
                     "ingredients:\n"
                     "DOMAIN: {}\n"
                     "TWIST: {}\n"
                     "CONSTRAINT: {}\n"
                     "\n"
                     "Reply in exactly this format, plain text, no preamble:\n"
                     "TITLE: <a punchy 2-4 word product name>\n"
                     "PITCH: <one sentence>\n"
                     "HOW IT WORKS:\n"
                     "- <bullet>\n"
                     "- <bullet>\n"
                     "- <bullet>\n"
                     "FIRST STEP: <the very first thing to build, one sentence>",
                     picks[0], picks[1], picks[2]);
}

std::string idea_key(std::string_view gen_id) {
  return fmt::format("idea:{}", gen_id);
}

// Success means only that the request passed both checks. How the chat itself went reaches the
// caller through `emit`.
std::expected<void, std::string> generate(state::AppState& app, const std::string& gen_id,
                                          const IdeaRequest& request, const ollama::Emit& emit) {
  if (blank(request.model)) return std::unexpected(std::string("Select a model first."));
  // The count is tested along with the texts because `idea_prompt` reads exactly three entries.
  if (request.picks.size() != 3 || std::any_of(request.picks.begin(), request.picks.end(),
                                               [](const std::string& pick) { return blank(pick); }))
    return std::unexpected(std::string("All three reels need a value."));
  const types::ChatMessage messages[] = {{.role = "user", .content = idea_prompt(request.picks)}};
  store::log(*app.db, "info", "ideas", fmt::format("Vessricing an idea with {}", request.model));
  ollama::chat_core_as(app, "idea", idea_key(gen_id), request.model, messages,
                       {.temperature = 0.95, .num_ctx = 8192, .think = false}, emit);
  return {};
}

} // namespace lab::ideas

namespace types {

// The specialization has to sit in the namespace of the `read` template. It stays in this file
// because the field table has internal linkage.
template <> std::expected<lab::ideas::IdeaRequest, std::string> read(const Json& value) {
  return record::read<lab::ideas::IdeaRequest>(value, {.name = "IdeaRequest"},
                                               lab::ideas::kRequestFields);
}

} // namespace types
