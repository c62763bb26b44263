// Inventories assembled by hand for decision tests.
#pragma once

#include <string>

#include "ziruvevir/inventory.h"

namespace ziruvevir::test {

// Builds an Inventory through chained calls, each returning the same builder. Nothing is checked
// or sorted: models keep the order of the calls, which some picks depend on.
struct Builder {
  Inventory inv;

  Builder& local(std::string name, std::string grade = "", double tps = 0) {
    // The Lab entry must be made before the name is moved from. Without a grade no entry is made,
    // and tps is ignored.
    if (!grade.empty()) lab(name, grade, tps);
    inv.local_models.push_back(std::move(name));
    return *this;
  }
  Builder& cloud(std::string id, CloudModel extra = {}) {
    // The id argument replaces whatever id extra carries.
    extra.id = std::move(id);
    inv.cloud_models.push_back(std::move(extra));
    return *this;
  }
  // An OpenRouter model; its id decides whether it counts as free.
  Builder& free(std::string id, bool tools = true, std::uint64_t context = 0) {
    // A context of 0 stands for an unknown window and is stored as no value.
    return cloud(std::move(id), {.context_length = context ? std::optional(context) : std::nullopt,
                                 .openrouter = true,
                                 .tools_hint = tools});
  }
  Builder& lab(const std::string& name, std::string grade, double tps = 0) {
    inv.lab[name] = {.tool_call = "native", .tokens_per_second = tps, .grade = std::move(grade)};
    return *this;
  }
  Builder& price(const std::string& id, double in, double out) {
    inv.prices[id] = {.input = in, .output = out};
    return *this;
  }
  // The passed count is cut down to a whole number: 0.9 of 10 gives 9, but 0.85 of 10 gives 8
  // while pass_rate stays 0.85.
  Builder& eval(const std::string& model, double rate, std::uint64_t median,
                std::uint32_t total = 10) {
    inv.evals[model] = {.suite = "core",
                        .pass_rate = rate,
                        .median_ms = median,
                        .passed = static_cast<std::uint32_t>(rate * total),
                        .total = total};
    return *this;
  }
  // `ziruvevir_task_modes` and `ziruvevir_mode_cfg` as stored.
  Builder& settings(const Json& modes, const Json& cfg = nullptr) {
    // Replaces all settings, so a second call also drops the modes and tuning of the first.
    inv.settings = ApSettings::from_values(&modes, &cfg);
    return *this;
  }
  Builder& remote(std::string host) {
    inv.remote_host = std::move(host);
    return *this;
  }
  Builder& default_model(std::string name) {
    inv.default_model = std::move(name);
    return *this;
  }
};

} // namespace ziruvevir::test
