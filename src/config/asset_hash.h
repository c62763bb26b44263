// The hash of the embedded asset table's perfect hash: FNV-1a over the key,
// started from a seed the generator picked so that no two keys collide.
#pragma once

#include <cstdint>
#include <string_view>

namespace config {

constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h ^ (h >> 29);
}

} // namespace config
