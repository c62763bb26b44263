// Image-model rows and the status of a local image server.
#pragma once

#include <cstdint>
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

} // namespace types
