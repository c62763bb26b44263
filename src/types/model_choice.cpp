/*
 * Turns model rows and provider test results into JSON objects through two constant field tables,
 * whose entries pair a key with a struct member. Each `to_json` passes its table to
 * `record::write`, which visits the entries in order.
 */
#include "types/model_choice.h"

#include <tuple>

#include "types/record.h"

namespace types {
namespace {

// Entry order is the key order of the output. An empty optional still yields its key, so a row
// without an input price has `"price_in": null`.
constexpr auto kChoiceFields = std::tuple{
    record::required("id", &ModelChoice::id),
    record::required("label", &ModelChoice::label),
    record::required("source", &ModelChoice::source),
    record::nullable("provider_id", &ModelChoice::provider_id),
    record::nullable("provider_name", &ModelChoice::provider_name),
    record::nullable("tools_hint", &ModelChoice::tools_hint),
    record::nullable("context_length", &ModelChoice::context_length),
    record::nullable("price_in", &ModelChoice::price_in),
    record::nullable("price_out", &ModelChoice::price_out),
    record::nullable("price_free", &ModelChoice::price_free),
    record::nullable("output_text", &ModelChoice::output_text),
    record::required("display_name", &ModelChoice::display_name),
};

constexpr auto kTestFields = std::tuple{
    record::required("ok", &ProviderTest::ok),
    record::required("model_count", &ProviderTest::model_count),
    record::required("latency_ms", &ProviderTest::latency_ms),
    record::nullable("error", &ProviderTest::error),
};

} // namespace

Json to_json(const ModelChoice& row) {
  return record::write(row, kChoiceFields);
}
Json to_json(const ProviderTest& test) {
  return record::write(test, kTestFields);
}

} // namespace types
