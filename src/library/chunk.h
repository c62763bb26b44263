// Chunking: one extracted page into overlapping passages of at most 900
// characters, each with its page number and the line on which it starts.
// Lengths and positions count Unicode scalar values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/extract.h"

namespace library::chunk {

struct RawChunk {
  std::string text;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
};

inline constexpr std::size_t kWindow = 900;
inline constexpr std::size_t kCutFrom = 600;
inline constexpr std::size_t kOverlap = 150;
inline constexpr std::size_t kMinChars = 21;

std::vector<RawChunk> chunk_page(const extract::Page& page);

} // namespace library::chunk
