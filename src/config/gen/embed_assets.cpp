// Build-time generator: compresses every file below a folder with Brotli and
// writes a C++ asset table (perfect hash over the keys, script digests).
// Usage: embed_assets <input-dir> <output.cpp> <qualified::function_name>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> compressed;
};

bool is_text(const std::string& key) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".webmanifest", ".txt"})
    if (key.ends_with(ext)) return true;
  return false;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string digest(const std::vector<std::uint8_t>& data) {
  unsigned char sha[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), sha);
  std::string b64(4 * ((sizeof sha + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sha, sizeof sha);
  return "'sha256-" + b64 + "'";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Every regular file below `root`, compressed, in key order.
std::vector<File> read_files(const fs::path& root) {
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    File f;
    f.key = "/" + fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    f.data.assign(std::istreambuf_iterator<char>(in), {});
    f.compressed = compress(f.data, is_text(f.key));
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

// A table where each key's hash under `seed` lands in a slot of its own.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::int32_t> table;
};

PerfectHash perfect_hash(const std::vector<File>& files) {
  std::size_t slots = 1;
  while (slots < 2 * files.size())
    slots *= 2;
  PerfectHash hash;
  for (;; ++hash.seed) {
    hash.table.assign(slots, -1);
    bool ok = true;
    for (std::size_t i = 0; i < files.size() && ok; ++i) {
      auto& slot = hash.table[config::asset_hash(hash.seed, files[i].key) & (slots - 1)];
      if (slot >= 0)
        ok = false;
      else
        slot = static_cast<std::int32_t>(i);
    }
    if (ok) return hash;
    // Many files in a half-full table rarely hash apart: a sparser table
    // finds a seed far sooner.
    if (hash.seed % 100'000 == 99'999) slots *= 2;
    if (slots > 64 * std::max<std::size_t>(files.size(), 1))
      throw std::runtime_error("no perfect hash seed found");
  }
}

void write_data(std::ostream& out, const std::vector<File>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr std::uint8_t f" << i << "[] = {";
    const auto& c = files[i].compressed;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) out << "\n";
      out << static_cast<int>(c[j]) << ",";
    }
    out << "};\n";
  }
}

// The entries, the slots and the scripts' digests; the number of scripts.
std::size_t write_tables(std::ostream& out, const std::vector<File>& files,
                         const PerfectHash& hash) {
  out << "\nconstexpr config::Asset entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "    {" << quoted(files[i].key) << ", f" << i << ", " << files[i].data.size() << "},\n";
  if (files.empty()) out << "    {\"\", {}, 0},\n";
  out << "};\n\nconstexpr std::int32_t slots[] = {";
  for (auto s : hash.table)
    out << s << ",";
  out << "};\n\nconstexpr std::string_view digests[] = {\n";
  std::size_t scripts = 0;
  for (const auto& f : files)
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) {
      out << "    " << quoted(digest(f.data)) << ",\n";
      ++scripts;
    }
  if (scripts == 0) out << "    \"\",\n";
  return scripts;
}

std::string source(const fs::path& root, const std::vector<File>& files, const PerfectHash& hash,
                   const std::string& qualified) {
  auto sep = qualified.rfind("::");
  std::string ns = sep == std::string::npos ? "" : qualified.substr(0, sep);
  std::string fn = sep == std::string::npos ? qualified : qualified.substr(sep + 2);

  std::ostringstream out;
  out << "// Generated by embed_assets from " << root.filename().string() << ". Do not edit.\n"
      << "#include \"config/assets.h\"\n\nnamespace {\n\n";
  write_data(out, files);
  const std::size_t scripts = write_tables(out, files, hash);
  out << "};\n\nconstexpr config::AssetTable table({\n"
      << "    .entries = {entries, " << files.size() << "},\n"
      << "    .slots = slots,\n"
      << "    .seed = " << hash.seed << "ull,\n"
      << "    .script_digests = {digests, " << scripts << "},\n"
      << "});\n\n} // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n";
  out << "const config::AssetTable& " << fn << "() { return table; }\n";
  if (!ns.empty()) out << "} // namespace " << ns << "\n";
  return out.str();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <input-dir> <output.cpp> <qualified::function>\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    const std::vector<File> files = read_files(root);
    const PerfectHash hash = perfect_hash(files);
    const std::string text = source(root, files, hash, argv[3]);
    std::ofstream file(argv[2], std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
