// What one decision of automatic model choice looks at (the inventory), the
// candidates made from it, and the filters every mode shares.
//
// An inventory is built fresh for each decision and dropped with it;
// candidates borrow their name, grade, evaluation and cloud model from it and
// must not outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lab/results.h"
#include "usage/prices.h"
#include "ziruvevir/settings.h"

namespace state {
struct AppState;
}

namespace ziruvevir {

// Known-good local agent models, best first.
inline constexpr std::string_view kAgentModels[] = {"gemma4:12b", "gpt-oss:20b", "qwen3:14b",
                                                    "gemma4:e4b", "qwen3:8b",    "llama3.1:8b"};
// Quick local chat models, best first.
inline constexpr std::string_view kQuickModels[] = {"ministral-3:8b", "llama3.2:3b", "qwen3.5:4b",
                                                    "gemma4:e4b"};

// The OpenRouter service's domain; a provider whose base URL's host is it or
// a subdomain of it counts as OpenRouter.
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

struct CloudModel {
  std::optional<std::uint64_t> context_length;
  std::string id; // provider id, "::", model id
  bool host_local = false;
  bool openrouter = false;
  bool price_free = false;
  std::optional<bool> tools_hint;
  std::optional<bool> output_text;
};

struct EvalStat {
  std::string suite;
  double pass_rate = 0;
  std::uint64_t median_ms = 0;
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
};

struct Inventory {
  ApSettings settings;
  std::vector<std::string> local_models;
  std::vector<CloudModel> cloud_models;
  std::optional<std::string> default_model; // as stored, not blank
  std::optional<std::string> remote_host;   // the local server's host when it is elsewhere
  lab::Results lab;
  usage::UserPrices prices;
  std::map<std::string, EvalStat, std::less<>> evals;
};

struct Cand {
  std::optional<double> tokens_per_second;
  std::optional<double> price;
  std::optional<std::pair<double, double>> user_price;
  std::optional<std::uint64_t> context;
  std::string_view name;
  const std::string* grade = nullptr;
  const EvalStat* eval = nullptr;
  const CloudModel* cloud = nullptr;
  bool local = false;
  bool remote = false;
};

// Builds a fresh inventory: settings, the merged model list, lab grades, user
// prices and evaluation results. Models that cannot chat are left out, and a
// default model naming one is dropped. Blocks while the model lists are
// fetched.
Inventory inventory(state::AppState& app);

// Local models first, then cloud models not named like a local one; cloud
// models that answer without text are none.
std::vector<Cand> candidates(const Inventory& inv);

// The user's exclusions, cloud switch, price limit and context minimum.
bool limits_ok(const ModeCfg& cfg, const Cand& cand);

// Whether a candidate suits the kind of work: agent runs (and chats that
// need tools) take a model on this computer only with Lab grade A or B or
// when it is a known-good agent model.
bool fits(TaskKind kind, const Inventory& inv, const ModeCfg& cfg, const Cand& cand);

// The candidates that pass the limits and suit the kind of work.
std::vector<Cand> pool(TaskKind kind, const Inventory& inv, const ModeCfg& cfg, bool local_only);

// The short name: after the last "::", without ":free", after the last "/",
// lower-cased.
std::string bare(std::string_view reference);

// Parameter count in billions read from a name ("qwen3:14b" 14, "gemma4:e4b"
// 4); the largest finite double when the name tells none.
double size_b(std::string_view name);

// Index in a fixed name list, or the list's length.
std::size_t list_pos(std::span<const std::string_view> list, std::string_view name);
bool is_agent_model(std::string_view name);
bool graded_ab(const Cand& cand);

} // namespace ziruvevir
