// The embedded front end: a table, fixed at build time, from key ("/index.html")
// to the file's bytes compressed as one Brotli stream, with the script digests
// of its JavaScript files. Read-only; any thread may look files up at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct Asset {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0; // decompressed length
};

struct AssetTableData {
  std::span<const Asset> entries;      // ordered by key
  std::span<const std::int32_t> slots; // perfect hash: slot -> entry index or -1
  std::uint64_t seed = 0;
  std::span<const std::string_view> script_digests; // "'sha256-<base64>'"
};

class AssetTable {
public:
  constexpr explicit AssetTable(AssetTableData data) : data_(data) {}

  // One probe of the perfect hash; nullptr when no entry has the key.
  const Asset* find(std::string_view key) const;
  // The file's decompressed bytes, decompressed anew on every call.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const Asset> entries() const { return data_.entries; }
  // The script digest list followed by the page's own digests (none).
  std::vector<std::string_view> script_digests(std::string_view page_key) const;

  struct Found {
    std::string key;
    std::vector<std::uint8_t> bytes;
  };
  // The lookup of a request path: the name, name.html, name/index.html, then
  // index.html. Fails with "asset not found: {path}".
  std::expected<Found, std::string> lookup(std::string_view path) const;

private:
  AssetTableData data_;
};

// The front end compiled into this program.
const AssetTable& embedded_assets();

// The MIME type served for a key, by its extension.
std::string_view mime_type(std::string_view key);

// Percent-decodes a path and reads it as UTF-8, invalid sequences replaced
// by U+FFFD.
std::string decode_path(std::string_view path);

} // namespace config
