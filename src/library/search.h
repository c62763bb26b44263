// Hybrid search: cosine similarity of embeddings blended with BM25 keyword
// scores, over collections loaded once into memory and kept in the library
// handle's cache until their next index run, rename or deletion.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/db.h"
#include "types/json.h"

namespace library {
class Lib;
}

namespace library::search {

struct Hit {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  std::string collection_id;
  std::string collection_name;
  std::string file;
  std::string path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  float score = 0;
  float cosine = 0;
  float keyword = 0;
  std::string text;
};
// Floats are written in their shortest 32-bit form.
types::Json to_json(const Hit& hit);
// "{file} · p.{page}", else "{file} · line {line}" from line 2 on, else the file.
std::string location(const Hit& hit);

// Lower-cased runs of alphabetic or numeric characters, two or more long.
std::vector<std::string> tokenize(std::string_view text);
// The query's tokens without stop words, each once, in order.
std::vector<std::string> query_terms(std::string_view query);

struct ChunkMeta {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  std::string name;
  std::string path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  std::string text;
  std::uint32_t tokens = 0;
};

// Hashes text keys so that lookups by string_view need no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct Posting {
  std::uint32_t chunk;
  std::uint16_t count;
};

// One collection ready for search; immutable once shared.
struct Loaded {
  std::string id;
  std::string name;
  std::size_t dim = 0;
  std::vector<ChunkMeta> chunks;
  std::vector<float> matrix; // chunk i at [i * dim, (i + 1) * dim)
  std::unordered_map<std::string, std::vector<Posting>, TextHash, std::equal_to<>> postings;
  float avgdl = 1.0f;

  // Reads the collection's indexed passages (the caller holds the connection).
  static std::expected<Loaded, std::string> load(db::Connection& db, std::string_view id);
  // Each passage's dot product with the query (its cosine: both are unit
  // vectors), in one pass over the matrix.
  std::vector<float> cosines(const std::vector<float>& query) const;
  // Each passage's BM25 sum over the terms (k1 1.5, b 0.75), unscaled.
  std::vector<float> keyword_sums(const std::vector<std::string>& terms) const;
  // The best min(k, n) passages, ties in chunk order.
  std::vector<Hit> rank(const std::vector<float>& query, const std::vector<std::string>& terms,
                        std::size_t k) const;
};

// All collections' hits by score, ties in their given order, cut to k.
std::vector<Hit> merge(std::vector<Hit> hits, std::size_t k);

} // namespace library::search

namespace library::ask {

std::expected<std::vector<search::Hit>, std::string>
search_collections(Lib& lib, std::string_view endpoint, const std::vector<std::string>& ids,
                   std::string_view query, std::size_t k);

} // namespace library::ask
