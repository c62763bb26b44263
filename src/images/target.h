// Image back ends: a configured provider resolved into what an image request
// needs, and image model references ("{provider id}::{model}").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/state.h"

namespace images {

// The protocol a back end speaks, chosen by the provider's preset.
enum class Kind { Gemini, OpenAi, SdWebUi };

struct Target {
  Kind kind = Kind::Gemini;
  std::string base_url; // no trailing "/"; for Gemini also no trailing "/openai"
  std::string key;      // empty for SdWebUi
  std::string provider_id;
  std::string provider_name; // names the back end in every message
};

// Reads the setting "providers" and the key from the vault; no network.
std::expected<Target, std::string> resolve_target(state::AppState& app,
                                                  std::string_view provider_id);

// The target and the model named by a "{provider id}::{model}" reference.
std::expected<std::pair<Target, std::string>, std::string>
resolve_model_id(state::AppState& app, std::string_view reference);

// Whether a model name may be sent to a back end of `kind`.
bool model_name_ok(Kind kind, std::string_view model);

} // namespace images
