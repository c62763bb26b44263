/*
 * Maps the three server records to and from JSON through one constant table per type. An entry
 * ties a JSON key to a member and marks it required or nullable. The same table drives both
 * writing and reading, so a field added to it takes part in both directions and the two can't
 * drift apart.
 */
#include "ollama/records.h"

#include "types/record.h"

namespace types {
namespace {

// The nullable entries are the std::optional members; the plain ones are required.
constexpr auto kStatus = std::tuple{
    record::required("connected", &OllamaStatus::connected),
    record::nullable("version", &OllamaStatus::version),
    record::required("endpoint", &OllamaStatus::endpoint),
    record::nullable("error", &OllamaStatus::error),
};

constexpr auto kModelInfo = std::tuple{
    record::required("name", &ModelInfo::name),
    record::required("size", &ModelInfo::size),
    record::required("modified_at", &ModelInfo::modified_at),
    record::nullable("family", &ModelInfo::family),
    record::nullable("parameter_size", &ModelInfo::parameter_size),
    record::nullable("quantization", &ModelInfo::quantization),
};

constexpr auto kModelDetails = std::tuple{
    record::required("name", &ModelDetails::name),
    record::required("capabilities", &ModelDetails::capabilities),
    record::nullable("context_length", &ModelDetails::context_length),
    record::nullable("license", &ModelDetails::license),
};

} // namespace

Json to_json(const OllamaStatus& v) {
  return record::write(v, kStatus);
}
Json to_json(const ModelInfo& v) {
  return record::write(v, kModelInfo);
}
Json to_json(const ModelDetails& v) {
  return record::write(v, kModelDetails);
}

// The positional_min of 4 equals the number of entries in kStatus; the other two readers match
// their tables likewise, with 6 and 4.
template <> std::expected<OllamaStatus, std::string> read<OllamaStatus>(const Json& j) {
  return record::read<OllamaStatus>(j, {.name = "OllamaStatus", .positional_min = 4}, kStatus);
}
template <> std::expected<ModelInfo, std::string> read<ModelInfo>(const Json& j) {
  return record::read<ModelInfo>(j, {.name = "ModelInfo", .positional_min = 6}, kModelInfo);
}
template <> std::expected<ModelDetails, std::string> read<ModelDetails>(const Json& j) {
  return record::read<ModelDetails>(j, {.name = "ModelDetails", .positional_min = 4},
                                    kModelDetails);
}

} // namespace types
