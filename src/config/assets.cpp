/*
 * Finds and unpacks the front end's files in the embedded table. A request path is decoded and
 * turned into candidate keys by lookup, which probes the hash for each through find and has get
 * decompress the first one present. The table is only read, and each result is a fresh copy that
 * belongs to the caller.
 */
#include "config/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "config/asset_hash.h"
#include "text/text.h"

namespace config {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

const Asset* AssetTable::find(std::string_view key) const {
  // With no slots the mask below would wrap round and the index would fall outside the table.
  if (data_.slots.empty()) return nullptr;
  // The generator sizes the slots to a power of two.
  std::size_t slot = asset_hash(data_.seed, key) & (data_.slots.size() - 1);
  std::int32_t index = data_.slots[slot];
  if (index < 0) return nullptr;
  const Asset& asset = data_.entries[static_cast<std::size_t>(index)];
  // The hash keeps only the table's own keys apart; an unknown key can land on a taken slot, so
  // the key itself is compared.
  return asset.key == key ? &asset : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const Asset* asset = find(key);
  if (!asset) return std::nullopt;
  std::vector<std::uint8_t> out(asset->size);
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decoded,
                              out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset->size)
    return std::nullopt; // the generator wrote a valid stream; only memory pressure gets here
  return out;
}

std::vector<std::string_view> AssetTable::script_digests(std::string_view) const {
  return {data_.script_digests.begin(), data_.script_digests.end()};
}

std::string decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz" stay as
    // written.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // Checked only once all bytes are decoded, because one character may span several escapes, as in
  // "%C3%A9".
  return text::valid_utf8(bytes);
}

std::expected<AssetTable::Found, std::string> AssetTable::lookup(std::string_view path) const {
  std::string_view trimmed = path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string name = decode_path(trimmed);
  if (name.empty())
    name = "index.html";
  else if (name.front() == '/')
    name.erase(0, 1);
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html" in turn, so an
  // unknown path gets the index page when the table has one.
  for (std::string candidate :
       {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    if (!candidate.starts_with('/')) candidate.insert(0, "/");
    if (find(candidate)) {
      auto bytes = get(candidate);
      // A file that is present but fails to decompress ends the search, so the index page is not
      // served in its place.
      if (!bytes) break;
      return Found{candidate, std::move(*bytes)};
    }
  }
  return std::unexpected(fmt::format("asset not found: {}", path));
}

std::string_view mime_type(std::string_view key) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  };
  // The comparison is case-sensitive: "/a.PNG" falls through to the general type.
  for (const auto& t : types)
    if (key.size() > t.ext.size() && key.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

} // namespace config
