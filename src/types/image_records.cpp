#include "types/image_records.h"

#include <tuple>

#include "types/record.h"

namespace types {
namespace {

constexpr auto kModelFields = std::tuple{
    record::required("id", &ImageModel::id),
    record::required("model", &ImageModel::model),
    record::required("label", &ImageModel::label),
    record::required("provider_id", &ImageModel::provider_id),
    record::required("provider_name", &ImageModel::provider_name),
    record::required("supports_edit", &ImageModel::supports_edit),
    record::required("aspect_ratios", &ImageModel::aspect_ratios),
    record::required("local", &ImageModel::local),
};

constexpr auto kStatusFields = std::tuple{
    record::required("provider_id", &LocalImageStatus::provider_id),
    record::required("provider_name", &LocalImageStatus::provider_name),
    record::required("base_url", &LocalImageStatus::base_url),
    record::required("ok", &LocalImageStatus::ok),
    record::required("model_count", &LocalImageStatus::model_count),
    record::nullable("error", &LocalImageStatus::error),
};

} // namespace

Json to_json(const ImageModel& model) {
  return record::write(model, kModelFields);
}
Json to_json(const LocalImageStatus& status) {
  return record::write(status, kStatusFields);
}

} // namespace types
