// Source scanning: a collection's sources to the list of files an index run
// handles, in the order it handles them. Reads metadata only; never fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace library::index {

inline constexpr std::uint64_t kMaxScannedFileBytes = 40'000'000;
inline constexpr std::size_t kMaxScannedFiles = 5000;

// The path lexically normalised: repeated "/", "." parts and a trailing "/"
// dropped, and "x/.." folded away only when x is no symbolic link.
std::string lexical_normal(std::string_view path);

// Files a walk passes over, counted by reason: "compressed", "unknown type"
// (no extension, or one that is not read), "too large" and "empty". Only
// reasons that have files appear.
using Skipped = std::map<std::string, std::uint64_t>;

// Files given directly are taken as they are; folders are walked depth-first
// in byte order of names, skipping hidden entries, build and tool folders,
// links, unsupported types, empty and very large files, which `skipped`
// counts when given. Each path appears once.
std::vector<std::string> scan_sources(const std::vector<std::string>& sources,
                                      Skipped* skipped = nullptr);

} // namespace library::index
