/*
 * Turns the inventory into candidates and filters them for a kind of work. `pool` builds the list
 * with `candidates`, drops what `limits_ok` or the local-only rule rejects, and then keeps what
 * `fits` the work. Candidates hold pointers into the inventory, so it must outlive them. `bare`
 * and `size_b` work on the model name alone.
 */
#include <cfloat>
#include <charconv>
#include <limits>

#include <re2/re2.h>

#include "providers/lists/models.h"
#include "text/text.h"
#include "ziruvevir/inventory.h"

namespace ziruvevir {
namespace {

// "a::b::c" gives "c"; a name without "::" comes back whole.
std::string_view after_last_pair(std::string_view reference) {
  auto at = reference.rfind("::");
  return at == std::string_view::npos ? reference : reference.substr(at + 2);
}

// An entry bars one exact name or everything under a prefix. "acme::*" is cut to "acme", which
// bars "acme::small" but not "acme2::small". The star is no general wildcard: "acme::sm*" does not
// bar "acme::small". An entry of stars alone is cut to nothing and bars no prefix.
bool excluded_by(std::string_view entry, std::string_view name) {
  entry = text::trim(entry);
  if (entry == name) return true;
  entry = text::ascii_trim_end(entry, "*");
  while (entry.ends_with("::"))
    entry.remove_suffix(2);
  return !entry.empty() && name.size() > entry.size() + 1 && name.starts_with(entry) &&
         name.substr(entry.size()).starts_with("::");
}

// Only an explicit false counts, so a model absent from the cloud list is not ruled out.
bool cloud_says_no_tools(const Inventory& inv, std::string_view name) {
  for (const auto& cloud : inv.cloud_models)
    if (cloud.id == name && cloud.tools_hint == false) return true;
  return false;
}

} // namespace

// Local models must prove themselves for tool work, by grade or by being on the known list, while
// others pass unless their hint says no. A model on a remote server has `local` false and so is
// judged like a cloud one. Drafts ask local models for a grade and ignore the known list.
bool fits(TaskKind kind, const Inventory& inv, const ModeCfg& cfg, const Cand& cand) {
  const bool wants_tools =
      kind == TaskKind::Agent || (kind == TaskKind::Chat && cfg.require_tools_chat);
  if (kind == TaskKind::Chat && !wants_tools) return true;
  if (wants_tools) {
    if (cand.local) return graded_ab(cand) || is_agent_model(cand.name);
    return !cloud_says_no_tools(inv, cand.name);
  }
  // Drafts.
  return !cand.local || graded_ab(cand);
}

// A name not found gets the list's size, one past the last position, so it ranks after every
// listed name.
std::size_t list_pos(std::span<const std::string_view> list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) return i;
  return list.size();
}

bool is_agent_model(std::string_view name) {
  return list_pos(kAgentModels, name) < std::size(kAgentModels);
}

bool graded_ab(const Cand& cand) {
  return cand.grade != nullptr && (*cand.grade == "A" || *cand.grade == "B");
}

std::vector<Cand> candidates(const Inventory& inv) {
  std::vector<Cand> out;
  out.reserve(inv.local_models.size() + inv.cloud_models.size());
  // With a remote host set, every model in `local_models` counts as remote and none as local.
  const bool remote = inv.remote_host.has_value();
  for (const std::string& name : inv.local_models) {
    Cand cand{.price = 0.0, .name = name, .local = !remote, .remote = remote};
    if (auto lab = inv.lab.find(name); lab != inv.lab.end()) {
      cand.tokens_per_second = lab->second.tokens_per_second;
      cand.grade = &lab->second.grade;
      // A context of 0 means no known size, and `limits_ok` lets an unknown size pass.
      if (lab->second.context > 0) cand.context = lab->second.context;
    }
    if (auto eval = inv.evals.find(name); eval != inv.evals.end()) cand.eval = &eval->second;
    out.push_back(cand);
  }
  for (const CloudModel& cloud : inv.cloud_models) {
    if (!providers::can_chat(cloud.output_text, cloud.id)) continue;
    // When a cloud id equals a local name, the local entry stands for both and the model is not
    // offered twice.
    bool shadowed = false;
    for (const std::string& name : inv.local_models)
      if (name == cloud.id) {
        shadowed = true;
        break;
      }
    if (shadowed) continue;
    Cand cand{.name = cloud.id, .cloud = &cloud, .local = cloud.host_local};
    const lab::probe::LabResult* lab = nullptr;
    if (auto it = inv.lab.find(cloud.id); it != inv.lab.end()) {
      lab = &it->second;
      cand.tokens_per_second = lab->tokens_per_second;
      cand.grade = &lab->grade;
    }
    if (auto eval = inv.evals.find(cloud.id); eval != inv.evals.end()) cand.eval = &eval->second;
    if (auto price = inv.prices.find(cloud.id); price != inv.prices.end()) {
      cand.user_price = std::pair{price->second.input, price->second.output};
      // Input and output prices are added: 0.5 and 1.5 give 2.0. A host-local model costs 0 here
      // even when the user set a price, which stays in `user_price`.
      cand.price = cloud.host_local ? 0.0 : price->second.input + price->second.output;
    } else if (cloud.host_local) {
      cand.price = 0.0;
    }
    // The provider's figure wins over the one from the lab.
    if (cloud.context_length)
      cand.context = cloud.context_length;
    else if (lab && lab->context > 0)
      cand.context = lab->context;
    out.push_back(cand);
  }
  return out;
}

bool limits_ok(const ModeCfg& cfg, const Cand& cand) {
  for (const std::string& entry : cfg.never)
    if (excluded_by(entry, cand.name)) return false;
  const bool on_server = cand.local || cand.remote;
  if (!cfg.allow_cloud && !on_server) return false;
  // With a highest price set, a cloud model without a price is rejected too. Models on a local or
  // remote server skip this test.
  if (cfg.max_price && !on_server && (!cand.price || *cand.price > *cfg.max_price)) return false;
  if (cfg.min_context > 0 && cand.context && *cand.context < cfg.min_context) return false;
  return true;
}

std::vector<Cand> pool(TaskKind kind, const Inventory& inv, const ModeCfg& cfg, bool local_only) {
  std::vector<Cand> passing = candidates(inv);
  std::erase_if(passing, [&](const Cand& c) {
    if (!limits_ok(cfg, c)) return true;
    return local_only && !(c.local || (cfg.allow_remote && c.remote));
  });
  std::vector<Cand> fitting;
  fitting.reserve(passing.size());
  for (const Cand& c : passing)
    if (fits(kind, inv, cfg, c)) fitting.push_back(c);
  if (!fitting.empty()) return fitting;
  // Drafts fall back to models that passed the limits without fitting, such as an ungraded local
  // one. Other kinds get an empty list.
  if (kind == TaskKind::Draft) return passing;
  return {};
}

// "acme::Team/Small:free" becomes "small". The suffix goes before the slash is searched, and case
// is folded last.
std::string bare(std::string_view reference) {
  std::string_view part = after_last_pair(reference);
  if (part.size() >= 5 && part.ends_with(":free")) part.remove_suffix(5);
  if (auto slash = part.rfind('/'); slash != std::string_view::npos) part = part.substr(slash + 1);
  return text::ascii_lower(part);
}

// "llama3.2:3b" gives 3 and "gemma3n:e4b" gives 4. In "mixtral:8x7b" no number stands directly
// between a separator and the "b", so it gets the largest double, as does a name without a size,
// and compares as bigger than any real one.
double size_b(std::string_view name) {
  static const RE2 pattern(R"((?i)(?:^|[:\-_ /])e?(\d+(?:\.\d+)?)b(?:[^a-z]|$))");
  std::string_view part = after_last_pair(name);
  std::string number;
  if (!RE2::PartialMatch(re2::StringPiece(part.data(), part.size()), pattern, &number))
    return std::numeric_limits<double>::max();
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size())
    return std::numeric_limits<double>::max();
  return value;
}

} // namespace ziruvevir
