// The sentence shown when automatic model choice picks nothing: which rule
// or limit left each model out, and what the user can do about it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "text/text.h"
#include "ziruvevir/pick.h"

namespace ziruvevir {
namespace {

// Indexed by `TaskKind` and by `Mode`.
constexpr std::string_view kWork[] = {"chat", "agent runs", "drafts"};
// The labels must stay in the order of the `Mode` values, since `mode_label` uses the value as an
// index with no range check.
constexpr std::string_view kModeLabel[] = {"Local", "Economy", "Best", "Free", "Manual"};

std::string_view work(TaskKind kind) {
  return kWork[static_cast<std::size_t>(kind)];
}

std::string_view mode_label(Mode mode) {
  return kModeLabel[mode.value];
}

// "a", "a and b", "a, b and c"; past three, "a, b, c and 1 other".
std::string names(const std::vector<std::string>& list) {
  // The list must not be empty, because `back` needs an element; `why_none` tests each list first.
  // Five names give "a, b, c and 2 others": the count joins the shown names as a last item and so
  // lands after "and".
  constexpr std::size_t kShown = 3;
  std::vector<std::string> shown(list.begin(), list.begin() + std::min(list.size(), kShown));
  if (list.size() > kShown) shown.push_back(text::count_text(list.size() - kShown, "other"));
  if (shown.size() == 1) return shown.front();
  const std::string last = shown.back();
  shown.pop_back();
  return fmt::format("{} and {}", fmt::join(shown, ", "), last);
}

// The verb for the list: `one` for a single model, else `many`.
std::string_view verb(const std::vector<std::string>& list, std::string_view one,
                      std::string_view many) {
  return list.size() == 1 ? one : many;
}

// The order matters: the values index the lists in `why_none` and set the order of its clauses.
// `kLimits` is their number, not a limit, and has to stay last.
enum Limit { Never, Cloud, Price, Context, NotLocal, Remote, Unpriced, kLimits };

// The first of the mode's limits that rejects the candidate, each checked on
// its own through `limits_ok` so the two never disagree.
std::optional<Limit> first_limit(Mode mode, const ModeCfg& cfg, const Cand& c) {
  // This relies on a default `ModeCfg` rejecting no candidate. Each test starts from a fresh one
  // with a single limit copied in, so a rejection can only come from that limit.
  ModeCfg alone;
  alone.never = cfg.never;
  if (!limits_ok(alone, c)) return Never;
  alone = {};
  alone.allow_cloud = cfg.allow_cloud;
  if (!limits_ok(alone, c)) return Cloud;
  alone = {};
  alone.max_price = cfg.max_price;
  if (!limits_ok(alone, c)) return Price;
  alone = {};
  alone.min_context = cfg.min_context;
  if (!limits_ok(alone, c)) return Context;
  // Mirrors the local-only test in `pool`. A remote model gets here only when remote servers are
  // not allowed, hence its own reason.
  if (mode == Mode::Local && !(c.local || (cfg.allow_remote && c.remote)))
    return c.remote ? Remote : NotLocal;
  // Comes after the price test, so with a highest price set, a cloud model without a price is
  // reported under Price and not here.
  if (mode == Mode::Economy && economy_drops_unpriced(cfg, c)) return Unpriced;
  return std::nullopt;
}

// `m` holds the names of the models this limit rejected, at least one. The verbs follow its size,
// so one name reads "is" and several read "are".
std::string limit_clause(Limit limit, Mode mode, const ModeCfg& cfg, const Inventory& inv,
                         const std::vector<std::string>& m) {
  const std::string_view label = mode_label(mode);
  switch (limit) {
  case Never:
    return fmt::format("{} {} on the Never choose list of {} mode", names(m), verb(m, "is", "are"),
                       label);
  case Cloud:
    return fmt::format("{} {}, and {} mode may not choose cloud models", names(m),
                       verb(m, "is a cloud model", "are cloud models"), label);
  case Price:
    // The fallback 0 is not expected to show, since a model is rejected on price only when the
    // mode has a highest price.
    return fmt::format(
        "{} {} no price or one above ${} per million tokens, the highest price of {} "
        "mode",
        names(m), verb(m, "has", "have"), cfg.max_price.value_or(0), label);
  case Context:
    return fmt::format("{} {} a context window smaller than {} tokens, the smallest of {} mode",
                       names(m), verb(m, "has", "have"), cfg.min_context, label);
  case NotLocal:
    return fmt::format("{} {} not run on this computer, and Local mode takes only models that do",
                       names(m), verb(m, "does", "do"));
  case Remote:
    // A candidate is marked remote only when `remote_host` is set, so the address is there to
    // print.
    return fmt::format("{} {} on the Ollama server of another computer ({}), and Local mode takes "
                       "such models only when remote servers are allowed",
                       names(m), verb(m, "runs", "run"), inv.remote_host.value_or(""));
  case Unpriced:
    return fmt::format("{} {} no price set, and Economy mode takes unpriced models only when they "
                       "are allowed",
                       names(m), verb(m, "has", "have"));
  case kLimits:
    break;
  }
  return {};
}

// These are sentence openings without a full stop, because `why_none` continues them with ", or
// pin a model for ...".
std::string_view limit_advice(Limit limit) {
  switch (limit) {
  case Never:
    return "Take one off the list below";
  case Cloud:
    return "Allow cloud models below";
  case Price:
    return "Raise the highest price below";
  case Context:
    return "Lower the smallest context window below";
  case NotLocal:
    return "Install a local model";
  case Remote:
    return "Allow remote servers in the Local tuning below";
  case Unpriced:
    return "Set a price in Settings > Usage";
  case kLimits:
    break;
  }
  return {};
}

std::string manual_none(TaskKind kind) {
  if (kind == TaskKind::Chat)
    return "Manual mode takes the first installed quick chat model or your default model; there "
           "is neither. Set a default model above.";
  return "Manual mode takes the best installed local model or your default model; there is "
         "neither. Set a default model above.";
}

std::string free_none(TaskKind kind, const Inventory& inv) {
  const ModeCfg cfg = inv.settings.cfg_or_default(Mode::Free);
  const bool tools = kind != TaskKind::Chat || cfg.require_tools_chat;
  // The kind of work is named twice through {0}. The remark about the fallback appears only when
  // the mode has one, so with `Fallback::Nothing` the sentence ends at "none is listed".
  return fmt::format("No model qualifies for {0}: Free mode takes free models of an OpenRouter "
                     "provider{1} within its limits, and none is listed{2}. Add an OpenRouter "
                     "provider in Settings > Cloud providers, or pin a model for {0}.",
                     work(kind), tools ? " that can call tools" : "",
                     cfg.fallback == Fallback::Nothing ? "" : ", nor does its fallback find one");
}

} // namespace

// Manual and Free have texts of their own. For the other modes each candidate is sorted under at
// most one reason, the reasons become clauses, and one piece of advice closes the sentence.
std::string why_none(TaskKind kind, Mode mode, const Inventory& inv) {
  if (mode == Mode::Manual) return manual_none(kind);
  if (mode == Mode::Free) return free_none(kind, inv);
  const ModeCfg cfg = inv.settings.cfg_or_default(mode);
  const std::vector<Cand> cands = candidates(inv);
  if (cands.empty())
    return fmt::format("No model qualifies for {0}: no local model is installed and no provider "
                       "lists a model that chats. Install a local model or add a provider in "
                       "Settings > Cloud providers, or pin a model for {0}.",
                       work(kind));

  std::vector<std::string> limited[kLimits];
  std::vector<std::string> untested, graded_low, no_tools;
  for (const Cand& c : cands) {
    // Limits are tested before fitness, as in `pool`, so a model that fails both is explained by
    // its limit alone.
    if (auto limit = first_limit(mode, cfg, c)) {
      limited[*limit].emplace_back(c.name);
    } else if (!fits(kind, inv, cfg, c)) {
      // A model that is not local can fail `fits` only through a hint that it has no tools. A
      // local one fails for lack of a good grade, so one with a grade here has neither A nor B.
      if (!c.local)
        no_tools.emplace_back(c.name);
      else if (c.grade == nullptr)
        untested.emplace_back(c.name);
      else
        graded_low.push_back(fmt::format("{} (Lab grade {})", c.name, *c.grade));
    }
  }

  std::vector<std::string> clauses;
  std::string advice;
  int limits_hit = 0;
  // Each limit that was hit overwrites the advice, which is right only while there is one. If
  // Never and Price both rejected models, the general advice below replaces it.
  for (int l = 0; l < kLimits; ++l)
    if (!limited[l].empty()) {
      clauses.push_back(limit_clause(static_cast<Limit>(l), mode, cfg, inv, limited[l]));
      advice = limit_advice(static_cast<Limit>(l));
      ++limits_hit;
    }
  if (limits_hit > 1)
    advice = fmt::format("Loosen these limits in the {} tuning below", mode_label(mode));

  std::vector<std::string> local_parts;
  if (!untested.empty())
    local_parts.push_back(fmt::format("{} {} on this computer and {} not Lab-tested",
                                      names(untested), verb(untested, "runs", "run"),
                                      verb(untested, "is", "are")));
  if (!graded_low.empty())
    local_parts.push_back(fmt::format("{} {} on this computer below Lab grade B", names(graded_low),
                                      verb(graded_low, "runs", "run")));
  // Untested and low-graded models share one clause, as the same rule keeps both out.
  if (!local_parts.empty()) {
    clauses.push_back(
        fmt::format("{}, and {} such a model only with Lab grade A or B or when it "
                    "is a known-good agent model",
                    fmt::join(local_parts, "; "),
                    kind == TaskKind::Agent ? "agent runs take" : "chats that need tools take"));
    // Advice about a limit is kept when there is any. Testing a model comes next, and adding one
    // that can call tools is the last resort.
    if (advice.empty()) advice = "Run the Model lab on one";
  }
  if (!no_tools.empty()) {
    clauses.push_back(fmt::format("{} cannot call tools", names(no_tools)));
    if (advice.empty()) advice = "Add a model that can call tools";
  }
  // Reached when every candidate passed both the limits and `fits`, which leaves no reason to
  // name.
  if (clauses.empty())
    return fmt::format("No model qualifies for {0}. Pin a model for {0}.", work(kind));
  // Every clause above also leaves some advice, so it is never blank here. One barred cloud model
  // "x" in Best mode gives "No model qualifies for chat: x is a cloud model, and Best mode may not
  // choose cloud models. Allow cloud models below, or pin a model for chat."
  return fmt::format("No model qualifies for {}: {}. {}, or pin a model for {}.", work(kind),
                     fmt::join(clauses, "; "), advice, work(kind));
}

} // namespace ziruvevir
