// Reading the lab's stored lists: all or nothing for the readers that answer
// commands, entry by entry for the saves that rewrite a setting, so a save
// never drops what still reads.
#pragma once

#include <optional>
#include <vector>

#include "types/json.h"

namespace lab {

enum class Unreadable {
  EmptiesAll, // one unreadable element reads the whole value as empty
  Skipped,    // unreadable elements are left out
};

// The elements of an array value read as T; empty when it is absent or not an array.
template <class T>
std::vector<T> read_list(const std::optional<types::Json>& value, Unreadable mode) {
  std::vector<T> out;
  if (!value || !value->is_array()) return out;
  out.reserve(value->size());
  for (const types::Json& element : *value) {
    auto item = types::read<T>(element);
    if (item) {
      out.push_back(std::move(*item));
    } else if (mode == Unreadable::EmptiesAll) {
      return {};
    }
  }
  return out;
}

} // namespace lab
