// Model references and their resolution.
//
// A reference is split at its first "::": a cloud model when both the
// provider id before it and the model name after it are non-empty; any other
// text, whole, names a local-server model. Nothing is cached: every call reads
// the settings and the vault anew.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "llm/target.h"

namespace llm {

struct CloudRef {
  std::string_view provider;
  std::string_view model;
};
// The two parts of a cloud reference, or nothing for a local model name.
std::optional<CloudRef> split_ref(std::string_view reference);

std::expected<Backend, std::string> resolve(state::AppState& app, std::string_view reference);

} // namespace llm
