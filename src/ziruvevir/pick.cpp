/*
 * Turns an inventory into one model name with a reason, or into nothing. A pin or mode set for the
 * kind is settled first; after that the mode's own ranking runs, the user's preferred list may
 * override it, and the fallback is tried only when both came up empty. Local, Economy and Best
 * rank what pool() lets through, while Free filters the raw candidates itself. Candidates hold
 * views into the inventory, so a pick copies the name into its own string.
 */
#include "ziruvevir/pick.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "providers/lists/models.h"
#include "text/text.h"

namespace ziruvevir {
namespace {

// Zero means a tie, which lets callers chain keys as "if (int d = cmp(...)) return d;" and fall
// through to the next key. Swapping the arguments sorts descending.
template <class T> int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An unmeasured model gets -1 and so ranks below a measured one, even one measured at 0.
double speed(const Cand& c) {
  return c.tokens_per_second.value_or(-1.0);
}

bool grade_is(const Cand& c, std::string_view g) {
  return c.grade != nullptr && *c.grade == g;
}

// A, B, ungraded, C, other.
int grade_rank(const Cand& c) {
  if (c.grade == nullptr) return 2;
  if (*c.grade == "A") return 0;
  if (*c.grade == "B") return 1;
  if (*c.grade == "C") return 3;
  return 4;
}

// A, B, ungraded, every other grade.
int agent_tier(const Cand& c) {
  if (c.grade == nullptr) return 2;
  if (*c.grade == "A") return 0;
  if (*c.grade == "B") return 1;
  return 3;
}

// Whole amounts lose their decimals: 3.0 gives "3", 2.5 gives "2.50". The finite check sends
// infinity to the second format, since it equals its own floor.
std::string dollars(double price) {
  if (std::isfinite(price) && price == std::floor(price)) return fmt::format("{:.0f}", price);
  return fmt::format("{:.2f}", price);
}

// Keeps the model and source of the pick, so a fallback result still tells where it came from.
ModelPick with_reason(ModelPick pick, std::string reason) {
  pick.reason = std::move(reason);
  return pick;
}

// Sorts by price class, then within the class. Class 0 costs nothing and is ordered like local
// models, class 1 has a known price and goes cheapest first, class 2 has none.
std::optional<ModelPick> economy(TaskKind kind, const Inventory& inv, const ModeCfg& cfg) {
  std::vector<Cand> cands = pool(kind, inv, cfg, false);
  const bool lpf = cfg.local_providers_free;
  auto host_local = [](const Cand& c) { return c.cloud != nullptr && c.cloud->host_local; };
  std::erase_if(cands, [&](const Cand& c) { return economy_drops_unpriced(cfg, c); });
  // A provider on this computer is judged by the user's own price alone, and only when it does not
  // count as free.
  auto price_class = [&](const Cand& c) {
    if (c.cloud == nullptr || (lpf && host_local(c))) return 0;
    if (host_local(c)) return c.user_price ? 1 : 2;
    return c.price ? 1 : 2;
  };
  // The two user prices are added for a provider on this computer, so 1 and 2 rank as 3. In class
  // 2 the result is 0 for both sides, which leaves the order to the name.
  auto ranked_price = [&](const Cand& c) {
    if (host_local(c) && !lpf)
      return c.user_price ? c.user_price->first + c.user_price->second : 0.0;
    return c.price.value_or(0.0);
  };
  std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
    int ca = price_class(a), cb = price_class(b);
    if (ca != cb) return ca < cb;
    // Both candidates are in class 0 here, because unequal classes returned above.
    if (ca == 0) return local_order(kind, a, b) < 0;
    if (int d = cmp(ranked_price(a), ranked_price(b))) return d < 0;
    return a.name < b.name;
  });
  if (cands.empty()) return std::nullopt;
  const Cand& top = cands.front();
  if (top.cloud == nullptr || (lpf && host_local(top)))
    return ModelPick{std::string(top.name), lab_reason(top), "lab"};
  if (top.user_price)
    return ModelPick{std::string(top.name),
                     fmt::format("cheapest priced: ${}/${} per M", dollars(top.user_price->first),
                                 dollars(top.user_price->second)),
                     "price"};
  return ModelPick{std::string(top.name), "no price set yet — add one in Settings > Usage",
                   "price"};
}

// Both candidates must have an evaluation, as it is read without a check; best() filters for that.
// With `evals_first` off, grade A at 0.8 goes before grade C at 0.9; with it on, the pass rate
// decides and the order turns round. A missing price counts as the highest.
int eval_order(const ModeCfg& cfg, const Cand& a, const Cand& b) {
  if (!cfg.evals_first)
    if (int d = cmp(grade_rank(a), grade_rank(b))) return d;
  if (int d = cmp(b.eval->pass_rate, a.eval->pass_rate)) return d;
  if (int d = cmp(a.eval->median_ms, b.eval->median_ms)) return d;
  constexpr double kNone = std::numeric_limits<double>::max();
  if (int d = cmp(a.price.value_or(kNone), b.price.value_or(kNone))) return d;
  return cmp(a.name, b.name);
}

// A model with a usable evaluation wins over models without one, whatever their grade. Only when
// no candidate has one does the second ranking by grade and speed run.
std::optional<ModelPick> best(TaskKind kind, const Inventory& inv, const ModeCfg& cfg) {
  std::vector<Cand> cands = pool(kind, inv, cfg, false);
  const Cand* top = nullptr;
  for (const Cand& c : cands) {
    if (c.eval == nullptr || c.eval->total < 5) continue;
    // The strict comparison keeps the earlier candidate on a tie. `top` points into `cands`, so it
    // has to be used before the sort below moves the elements.
    if (top == nullptr || eval_order(cfg, c, *top) < 0) top = &c;
  }
  if (top != nullptr)
    return ModelPick{
        std::string(top->name),
        fmt::format("eval {}/{} on {}", top->eval->passed, top->eval->total, top->eval->suite),
        "eval"};
  const std::string_view preferred = inv.default_model ? *inv.default_model : std::string_view{};
  std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
    // Without evaluations, candidates not flagged local go first, ahead of grade and speed.
    if (a.local != b.local) return !a.local;
    if (int d = cmp(grade_rank(a), grade_rank(b))) return d < 0;
    if (int d = cmp(speed(b), speed(a))) return d < 0;
    // The saved default only breaks ties that grade and speed leave open.
    const bool da = inv.default_model && a.name == preferred;
    const bool db = inv.default_model && b.name == preferred;
    if (da != db) return da;
    return a.name < b.name;
  });
  if (cands.empty()) return std::nullopt;
  return ModelPick{
      std::string(cands.front().name),
      fmt::format("no eval data yet — run Evals to rank ({})", lab_reason(cands.front())), "lab"};
}

// Finds the candidate that stands earliest in the preferred list. The list cannot bring back a
// model that the pool left out, so limits and fitness still hold.
std::optional<ModelPick> preferred(TaskKind kind, Mode mode, const Inventory& inv,
                                   const ModeCfg& cfg) {
  std::vector<Cand> cands = pool(kind, inv, cfg, mode == Mode::Local);
  const Cand* top = nullptr;
  // Starts one past the last position, so the first match found is already lower.
  std::size_t top_pos = cfg.prefer.size();
  for (const Cand& c : cands) {
    // A preferred model gets no exemption from Economy's rule on unpriced models.
    if (mode == Mode::Economy && !cfg.include_unpriced && !c.local && !c.remote && !c.price)
      continue;
    auto pos = pref_pos(c.name, cfg.prefer, false);
    if (pos && *pos < top_pos) {
      top = &c;
      top_pos = *pos;
    }
  }
  if (top == nullptr) return std::nullopt;
  return ModelPick{std::string(top->name),
                   fmt::format("your preferred model, {}", lab_reason(*top)), "setting"};
}

// inventory() stores no blank default, so the trimmed name is not empty.
std::optional<ModelPick> trimmed_default(const Inventory& inv) {
  if (!inv.default_model) return std::nullopt;
  return ModelPick{std::string(text::trim(*inv.default_model)), "your saved default model",
                   "setting"};
}

bool free_suffix(std::string_view id) {
  return id.size() >= 5 && id.ends_with(":free");
}

// Stands in when the user has no preferred list for Free mode. Drafts get the same first choice as
// chats.
std::vector<std::string> default_free(TaskKind kind) {
  return {kind == TaskKind::Agent ? "nvidia/nemotron-3-ultra-550b-a55b:free"
                                  : "nvidia/nemotron-3.5-lightning:free",
          "nvidia/nemotron-3.5-super-vl:free"};
}

// Tells a parameter count from an ordinary name part: "550b" and "a55b" pass, "super" does not.
// Only a lower-case "b" counts, which suits the lower-cased short names passed in.
bool size_word(std::string_view word) {
  if (word.size() < 2 || !word.ends_with('b')) return false;
  if (!(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == 'a')) return false;
  word.remove_suffix(1);
  word = text::ascii_trim_start(word, "a");
  return std::all_of(word.begin(), word.end(), [](char c) {
    return c == '.' || std::isdigit(static_cast<unsigned char>(c));
  });
}

} // namespace

// Models without a cloud entry are kept, whatever their price. For a provider on this computer the
// user's price is what counts, for other cloud models the candidate's price.
bool economy_drops_unpriced(const ModeCfg& cfg, const Cand& cand) {
  if (cfg.include_unpriced || cand.cloud == nullptr) return false;
  if (cand.cloud->host_local) return !cfg.local_providers_free && !cand.user_price;
  return !cand.price;
}

Json to_json(const ModelPick& pick) {
  return Json{{"model", pick.model}, {"reason", pick.reason}, {"source", pick.source}};
}

std::optional<ModelPick> pick(TaskKind kind, Mode global, const Inventory& inv) {
  // A setting without a mode is a pin. It is returned as written, without looking whether the
  // inventory lists that model.
  const auto& setting = inv.settings.task(kind);
  if (setting && !setting->mode)
    return ModelPick{setting->pinned, fmt::format("pinned for {}", kind_name(kind)), "setting"};
  return pick_mode(kind, setting ? *setting->mode : global, inv);
}

std::optional<ModelPick> pick_mode(TaskKind kind, Mode mode, const Inventory& inv) {
  // Manual has no stored config, so it leaves before one is looked up and takes no part in
  // preferences or fallbacks.
  if (mode == Mode::Manual) return manual(kind, inv);
  const ModeCfg cfg = inv.settings.cfg_or_default(mode);
  std::optional<ModelPick> chosen;
  switch (mode) {
  case Mode::Local:
    chosen = pick_local(kind, inv);
    break;
  case Mode::Economy:
    chosen = economy(kind, inv, cfg);
    break;
  case Mode::Best:
    chosen = best(kind, inv, cfg);
    break;
  case Mode::Free: {
    auto free = free_pool(kind, inv);
    if (!free.empty())
      chosen =
          ModelPick{std::string(free.front().name),
                    fmt::format("free on OpenRouter · {}", pretty_free(free.front().name)), "free"};
    break;
  }
  case Mode::Manual:
    break;
  }
  // Replaces the mode's own choice even when there is one. Free is left out because free_pool()
  // has already put preferred models first.
  if (mode != Mode::Free && !cfg.prefer.empty())
    if (auto pref = preferred(kind, mode, inv, cfg)) chosen = std::move(pref);
  if (chosen) return chosen;

  switch (cfg.fallback) {
  case Fallback::Nothing:
    return std::nullopt;
  case Fallback::Manual: {
    auto m = manual(kind, inv);
    if (!m) return std::nullopt;
    return with_reason(*m, fmt::format("nothing qualified · {}", m->reason));
  }
  case Fallback::Local: {
    // Local mode has already run pick_local() with the same inputs, so a second call would find
    // nothing either.
    if (mode == Mode::Local) return std::nullopt;
    auto local = pick_local(kind, inv);
    if (!local) return std::nullopt;
    return with_reason(
        *local,
        fmt::format("{} · {}", mode == Mode::Free ? "no free model available" : "nothing qualified",
                    local->reason));
  }
  }
  return std::nullopt;
}

// Reads Local's config even when called as the fallback of another mode, so Local's limits apply
// there and not those of the mode that failed.
std::optional<ModelPick> pick_local(TaskKind kind, const Inventory& inv) {
  const ModeCfg cfg = inv.settings.cfg_or_default(Mode::Local);
  std::vector<Cand> cands = pool(kind, inv, cfg, true);
  std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
    // With `rank_by_speed`, grade B at 60 tok/s goes before grade A at 40; without it
    // local_order() decides alone.
    if (cfg.rank_by_speed)
      if (int d = cmp(speed(b), speed(a))) return d < 0;
    return local_order(kind, a, b) < 0;
  });
  if (cands.empty()) return std::nullopt;
  return ModelPick{std::string(cands.front().name), lab_reason(cands.front()), "lab"};
}

// Chats try the quick models, then the saved default, then whatever is installed first. Agent runs
// and drafts take the best agent model if it is good enough, then the default, then that same best
// model after all.
std::optional<ModelPick> manual(TaskKind kind, const Inventory& inv) {
  if (kind == TaskKind::Chat) {
    if (!inv.local_models.empty())
      for (std::string_view quick : kQuickModels)
        if (std::find(inv.local_models.begin(), inv.local_models.end(), quick) !=
            inv.local_models.end())
          return ModelPick{std::string(quick), "first installed quick model", "setting"};
    if (auto d = trimmed_default(inv)) return d;
    if (!inv.local_models.empty())
      return ModelPick{inv.local_models.front(), "first installed model", "setting"};
    return std::nullopt;
  }
  std::vector<std::string> known(std::begin(kAgentModels), std::end(kAgentModels));
  auto best = lab::best_agent_model(inv.lab, known, inv.local_models);
  if (best) {
    auto lab = inv.lab.find(*best);
    const bool graded = lab != inv.lab.end();
    // An installed model that is neither known-good nor graded A or B must wait behind the saved
    // default.
    if (is_agent_model(*best) || (graded && (lab->second.grade == "A" || lab->second.grade == "B")))
      return ModelPick{*best,
                       graded ? fmt::format("Lab grade {}, local", lab->second.grade)
                              : "known-good agent model, local",
                       "lab"};
  }
  if (auto d = trimmed_default(inv)) return d;
  if (best) return ModelPick{*best, "best installed model", "lab"};
  return std::nullopt;
}

// Joins grade, speed and place with commas. A speed of 0 or less is left out, and 41.6 is shown as
// 42.
std::string lab_reason(const Cand& cand) {
  std::vector<std::string> parts;
  if (cand.grade != nullptr)
    parts.push_back(fmt::format("Lab grade {}", *cand.grade));
  else if (cand.local || cand.remote)
    parts.emplace_back(is_agent_model(cand.name) ? "known-good agent model, not Lab-tested"
                                                 : "not Lab-tested");
  if (cand.tokens_per_second && *cand.tokens_per_second > 0)
    parts.push_back(fmt::format("{:.0f} tok/s", *cand.tokens_per_second));
  parts.emplace_back(cand.local    ? "local"
                     : cand.remote ? "remote Ollama server, not on this Mac"
                                   : "cloud");
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Agent work looks at the grade tier before speed, so a slow A beats a fast ungraded model.
// Otherwise only A and B are set apart: a C and an ungraded model compare by speed.
int local_order(TaskKind kind, const Cand& a, const Cand& b) {
  if (kind == TaskKind::Agent) {
    if (int d = cmp(agent_tier(a), agent_tier(b))) return d;
    if (int d = cmp(speed(b), speed(a))) return d;
    if (int d = cmp(list_pos(kAgentModels, a.name), list_pos(kAgentModels, b.name))) return d;
  } else {
    const bool ga = graded_ab(a), gb = graded_ab(b);
    if (ga != gb) return ga ? -1 : 1;
    if (ga && gb)
      if (int d = cmp(grade_is(a, "A") ? 0 : 1, grade_is(b, "A") ? 0 : 1)) return d;
    if (int d = cmp(speed(b), speed(a))) return d;
  }
  if (int d = ungraded_order_if_both(a, b)) return d;
  return cmp(a.name, b.name);
}

// Gives 0 when either side is graded, which leaves the decision to the caller's next key. With
// neither on the quick list the smaller model goes first, "qwen3:8b" before "qwen3:14b"; a name
// without a size counts as the largest.
int ungraded_order_if_both(const Cand& a, const Cand& b) {
  if (a.grade != nullptr || b.grade != nullptr) return 0;
  if (int d = cmp(list_pos(kQuickModels, a.name), list_pos(kQuickModels, b.name))) return d;
  return cmp(size_b(a.name), size_b(b.name));
}

// Starts from candidates() and not pool(), so the tool and limit checks are made here. The result
// borrows from `inv`, not from the vectors built along the way.
std::vector<Cand> free_pool(TaskKind kind, const Inventory& inv,
                            std::span<const std::string> tried) {
  const ModeCfg cfg = inv.settings.cfg_or_default(Mode::Free);
  // The built-in list is matched by short name, the user's own list by exact text.
  const bool by_bare = cfg.prefer.empty();
  const std::vector<std::string> prefs = by_bare ? default_free(kind) : cfg.prefer;
  const bool wants_tools = kind != TaskKind::Chat || cfg.require_tools_chat;

  std::vector<Cand> cands = candidates(inv);
  std::erase_if(cands, [&](const Cand& c) {
    if (c.cloud == nullptr) return true;
    std::string_view id = c.name;
    if (auto at = id.find("::"); at != std::string_view::npos) id.remove_prefix(at + 2);
    // An id ending in ":free" needs `allow_logging`; one without the suffix needs a price known to
    // be free. Both must come from OpenRouter.
    if (free_suffix(id) ? !(c.cloud->openrouter && cfg.allow_logging)
                        : !(c.cloud->openrouter && c.cloud->price_free))
      return true;
    if (id == "openrouter/free" || id.starts_with("stealth/")) return true;
    if (!providers::can_chat(c.cloud->output_text, c.name)) return true;
    // An unknown tools hint is not enough: only an explicit true passes when tools are needed.
    if (wants_tools && c.cloud->tools_hint != true) return true;
    if (!limits_ok(cfg, c)) return true;
    return !tried.empty() && c.name == tried.front();
  });

  // The list position is worked out once per candidate, not in every comparison. Unlisted models
  // get the list's length, which puts them behind the listed ones.
  std::vector<std::pair<std::size_t, Cand>> keyed;
  keyed.reserve(cands.size());
  for (const Cand& c : cands)
    keyed.emplace_back(pref_pos(c.name, prefs, by_bare).value_or(prefs.size()), c);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    const Cand &a = x.second, &b = y.second;
    if (x.first != y.first) return x.first < y.first;
    if (int d = cmp(grade_rank(a), grade_rank(b))) return d < 0;
    // Larger context first; an unknown one counts as 0.
    if (int d = cmp(b.context.value_or(0), a.context.value_or(0))) return d < 0;
    return a.name < b.name;
  });
  std::vector<Cand> out;
  out.reserve(keyed.size());
  for (auto& [pos, c] : keyed)
    out.push_back(c);
  return out;
}

// The first match wins, so a repeated entry has no effect. By short name,
// "nvidia/nemotron-3.5-lightning:free" in the list matches any reference whose short name is
// "nemotron-3.5-lightning".
std::optional<std::size_t> pref_pos(std::string_view reference, std::span<const std::string> list,
                                    bool by_bare) {
  if (!by_bare) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == reference) return i;
    return std::nullopt;
  }
  const std::string short_name = bare(reference);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (bare(list[i]) == short_name) return i;
  return std::nullopt;
}

// Capitalizes the parts between hyphens and stops at the first size: "nemotron-3-ultra-550b-a55b"
// gives "Nemotron 3 Ultra". The first part is kept even if it looks like a size, so a name cannot
// end up without words.
std::string pretty_free(std::string_view reference) {
  const std::string short_name = bare(reference);
  std::vector<std::string> words;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    std::size_t end = short_name.find('-', at);
    std::string word = short_name.substr(at, end == std::string::npos ? end : end - at);
    if (!first && size_word(word)) break;
    // Parts of one or two letters are taken as abbreviations and fully upper-cased, "vl" to "VL".
    const bool letters =
        !word.empty() && word.size() <= 2 && std::all_of(word.begin(), word.end(), [](char c) {
          // The cast matters because the character functions are undefined for negative values,
          // which a plain char may hold.
          return std::isalpha(static_cast<unsigned char>(c));
        });
    if (letters)
      for (char& c : word)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (!word.empty())
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    words.push_back(std::move(word));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return fmt::format("{}", fmt::join(words, " "));
}

} // namespace ziruvevir
