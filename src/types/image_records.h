// Image-model rows, the status of a local image server, saved images and
// image requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"

namespace types {

struct ImageModel {
  std::string id; // provider id, "::", model
  std::string model;
  std::string label;
  std::string provider_id;
  std::string provider_name;
  bool supports_edit = false;
  std::vector<std::string> aspect_ratios;
  bool local = false;
};

Json to_json(const ImageModel& model);

struct LocalImageStatus {
  std::string provider_id;
  std::string provider_name;
  std::string base_url; // as configured
  bool ok = false;
  std::uint32_t model_count = 0;
  std::optional<std::string> error;
};

Json to_json(const LocalImageStatus& status);

// One saved image; its sidecar file holds this record.
struct ImageRecord {
  std::string id;
  std::string path; // absolute path of the image file
  std::string prompt;
  std::string model;
  std::string provider_id; // "local" for a local image server
  std::string provider_name;
  std::string created_at; // RFC 3339 UTC with milliseconds
  std::optional<std::string> aspect_ratio;
  std::vector<std::string> input_images;
  std::optional<std::string> text_reply;
};

Json to_json(const ImageRecord& record);
template <> std::expected<ImageRecord, std::string> read<ImageRecord>(const Json& value);

// The argument of generate_image; ranges are checked by images::validate.
struct ImageRequest {
  std::string provider_id;
  std::string model;
  std::string prompt;
  std::optional<std::string> aspect_ratio;
  std::uint32_t count = 0;
  std::optional<std::vector<std::string>> input_images;
  std::optional<std::uint32_t> steps;
  std::optional<std::int64_t> seed;
  std::optional<std::string> negative_prompt;
};

template <> std::expected<ImageRequest, std::string> read<ImageRequest>(const Json& value);

} // namespace types
