/*
 * Maps the image structs to and from JSON through constant tables, each entry pairing a key with a
 * pointer to the member that holds its value. The to_json overloads hand a struct and its table to
 * record::write; the read specialisations hand a parsed value and a table to record::read and pass
 * its record or error text on unchanged. ImageRecord uses one table for both directions, while
 * models and statuses are only written here and requests only read.
 */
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

// Saved sidecar files hold these keys, so renaming one also changes what is looked up in files
// written earlier. input_images is a plain vector with no null state, hence with_default where the
// optional members use nullable.
constexpr auto kRecordFields = std::tuple{
    record::required("id", &ImageRecord::id),
    record::required("path", &ImageRecord::path),
    record::required("prompt", &ImageRecord::prompt),
    record::required("model", &ImageRecord::model),
    record::required("provider_id", &ImageRecord::provider_id),
    record::required("provider_name", &ImageRecord::provider_name),
    record::required("created_at", &ImageRecord::created_at),
    record::nullable("aspect_ratio", &ImageRecord::aspect_ratio),
    record::with_default("input_images", &ImageRecord::input_images),
    record::nullable("text_reply", &ImageRecord::text_reply),
};

// No entry carries a range, so limits on numbers such as count and steps have to be applied after
// reading.
constexpr auto kRequestFields = std::tuple{
    record::required("provider_id", &ImageRequest::provider_id),
    record::required("model", &ImageRequest::model),
    record::required("prompt", &ImageRequest::prompt),
    record::nullable("aspect_ratio", &ImageRequest::aspect_ratio),
    record::required("count", &ImageRequest::count),
    record::nullable("input_images", &ImageRequest::input_images),
    record::nullable("steps", &ImageRequest::steps),
    record::nullable("seed", &ImageRequest::seed),
    record::nullable("negative_prompt", &ImageRequest::negative_prompt),
};

} // namespace

Json to_json(const ImageRecord& image) {
  return record::write(image, kRecordFields);
}
template <> std::expected<ImageRecord, std::string> read<ImageRecord>(const Json& value) {
  return record::read<ImageRecord>(value, {.name = "ImageRecord"}, kRecordFields);
}
template <> std::expected<ImageRequest, std::string> read<ImageRequest>(const Json& value) {
  return record::read<ImageRequest>(value, {.name = "ImageRequest"}, kRequestFields);
}

Json to_json(const ImageModel& model) {
  return record::write(model, kModelFields);
}
Json to_json(const LocalImageStatus& status) {
  return record::write(status, kStatusFields);
}

} // namespace types
