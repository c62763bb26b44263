/*
 * Gathers the facts that a single model choice is decided on. Stored settings, provider configs
 * and the endpoint are read first, and the model loop uses the configs to tell which cloud rows
 * run on this computer or go through OpenRouter. Ids that cannot chat are set aside in that loop
 * and afterwards used to clear the default model. Prices and evaluation runs are read last, under
 * one database lock.
 */
#include "ziruvevir/inventory.h"

#include <algorithm>

#include "arena_agents/address.h"
#include "core/state.h"
#include "evals/run.h"
#include "ollama/endpoint.h"
#include "providers/configs.h"
#include "providers/lists/models.h"
#include "store/settings.h"
#include "text/text.h"

namespace ziruvevir {
namespace {

bool is_openrouter(const types::ProviderConfig& p) {
  if (p.preset == "openrouter") return true;
  const std::string host = arena_agents::url_host(p.base_url);
  // The dot check separates subdomains from lookalikes: "api.openrouter.ai" passes, while
  // "notopenrouter.ai" has a "t" before the domain and fails. The size test must come first, or
  // the index could wrap below zero.
  return host == kOpenRouterDomain ||
         (host.size() > kOpenRouterDomain.size() && host.ends_with(kOpenRouterDomain) &&
          host[host.size() - kOpenRouterDomain.size() - 1] == '.');
}

// Takes the upper middle value for an even count: 100, 200, 300 and 400 ms give index 2, so 300. A
// run without results gives 0.
std::uint64_t median_duration(const evals::EvalRun& run) {
  if (run.results.empty()) return 0;
  std::vector<std::uint64_t> durations;
  durations.reserve(run.results.size());
  for (const auto& result : run.results)
    durations.push_back(result.duration_ms);
  std::sort(durations.begin(), durations.end());
  return durations[durations.size() / 2];
}

} // namespace

Inventory inventory(state::AppState& app) {
  Inventory inv;
  inv.lab = lab::load_results(app);

  if (auto value = store::setting(*app.db, "default_model"); value && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (!text::trim(text).empty()) inv.default_model = text;
  }

  const std::vector<types::ProviderConfig> configs = providers::configs(app);

  if (auto endpoint = ollama::endpoint(app); endpoint && !arena_agents::host_is_local(*endpoint))
    inv.remote_host = arena_agents::url_host(*endpoint);

  {
    auto modes = store::setting(*app.db, kTaskModesKey);
    auto cfgs = store::setting(*app.db, kModeCfgKey);
    inv.settings = ApSettings::from_values(modes ? &*modes : nullptr, cfgs ? &*cfgs : nullptr);
  }

  std::vector<std::string> cannot_chat;
  for (auto& row : providers::list_all_models_core(app)) {
    // Models that cannot chat never qualify, in any mode.
    if (!providers::can_chat(row.output_text, row.id)) {
      cannot_chat.push_back(std::move(row.id));
      continue;
    }
    if (row.source == "local") {
      inv.local_models.push_back(std::move(row.id));
      continue;
    }
    CloudModel cloud{.context_length = row.context_length,
                     .id = std::move(row.id),
                     .price_free = row.price_free == true,
                     .tools_hint = row.tools_hint,
                     .output_text = row.output_text};
    // The flags are OR-ed and the loop goes on after a match, so if several configs share the id,
    // one of them is enough to set a flag.
    if (row.provider_id)
      for (const auto& config : configs) {
        if (config.id != *row.provider_id) continue;
        cloud.host_local = cloud.host_local || arena_agents::host_is_local(config.base_url);
        cloud.openrouter = cloud.openrouter || is_openrouter(config);
      }
    inv.cloud_models.push_back(std::move(cloud));
  }
  // Compared trimmed, because the default is kept as stored and may have spaces around it.
  if (inv.default_model &&
      std::ranges::find(cannot_chat, text::trim(*inv.default_model)) != cannot_chat.end())
    inv.default_model.reset();

  // Shared ownership lets the runs be read below, after the lock is released.
  std::vector<std::shared_ptr<const evals::EvalRun>> runs;
  {
    auto db = app.db->lock();
    inv.prices = usage::prices_db(db.conn());
    runs = evals::list_runs_shared(db.conn());
  }
  for (const auto& shared : runs) {
    const evals::EvalRun& run = *shared;
    if (run.state != "done" || run.harness != types::Harness::Vessric || run.totals.total < 5)
      continue;
    // The first qualifying run in list order wins; later runs of the same model are ignored.
    if (inv.evals.contains(run.model)) continue;
    inv.evals.emplace(run.model, EvalStat{.suite = run.suite,
                                          .pass_rate = run.totals.pass_rate,
                                          .median_ms = median_duration(run),
                                          .passed = run.totals.passed,
                                          .total = run.totals.total});
  }
  return inv;
}

} // namespace ziruvevir
