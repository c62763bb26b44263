// Indexing: a collection brought up to date with the files under its sources.
// Files are handled one after another; the scan and each file's reading run
// on the blocking pool; every database step takes the connection lock for
// its few statements only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/extract.h"
#include "library/scan.h"
#include "types/json.h"

namespace rt {
class Runtime;
}

namespace library {
class Lib;
}

namespace library::index {

struct IndexSummary {
  std::uint64_t files = 0;
  std::uint64_t indexed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t failed = 0;
  std::uint64_t removed = 0;
  std::uint32_t chunks_total = 0;
  std::uint32_t chunks_embedded = 0;
  std::uint64_t ms = 0;
  bool cancelled = false;
  Skipped skipped;
};
types::Json to_json(const IndexSummary& summary);

struct IndexEvent {
  enum class Kind { Scanning, Found, File, Done, Cancelled, Error };
  Kind kind = Kind::Scanning;
  // found; file (position and list length)
  std::uint64_t total = 0;
  std::uint64_t removed = 0;
  // file
  std::uint64_t index = 0;
  std::string name;
  std::string state;
  std::uint32_t chunks = 0;
  std::optional<std::string> error;
  // done, cancelled
  IndexSummary summary;
  // error
  std::string message;
};
types::Json to_json(const IndexEvent& event);

struct Run {
  std::string endpoint;
  std::string collection_id;
  std::string model;
  bool force = false;
  std::function<bool()> cancelled;
  std::function<void(const IndexEvent&)> emit;
};

std::expected<IndexSummary, std::string> index_collection(Lib& lib, rt::Runtime& runtime,
                                                          const Run& run);

struct Hashed {
  std::string hash; // FNV-1a 64, 16 lower-case hexadecimal digits
  std::vector<extract::Page> pages;
};
std::expected<Hashed, std::string> hash_and_extract(const std::filesystem::path& path);

} // namespace library::index
