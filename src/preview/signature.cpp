/*
 * Walks a folder tree and feeds the relative path, size and modification time of the regular files
 * it finds into one running hash, then prints that hash with the file count. File contents are not
 * read, so an edit that keeps both size and time leaves the signature unchanged. The walk carries
 * hash, count and stop flag through its recursion, and the hash depends on arrival order, which is
 * why the listing must be sorted.
 */
#include "preview/signature.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "preview/listing.h"

namespace preview {
namespace {

constexpr std::string_view kSkipped[] = {".git", ".next", "target", "__pycache__", "node_modules"};

bool skipped(std::string_view name) {
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

struct Walk {
  SipHash13 hash;
  std::size_t count = 0;
  bool full = false;

  void file(const std::filesystem::path& path, std::string_view rel) {
    // Counting comes before the test, so a cut walk ends with 5001 while a folder of exactly 5000
    // files ends with 5000.
    if (++count > kSignatureFiles) {
      full = true;
      return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return; // counted, not hashed
    // The length goes first so that the end of the path cannot be confused with the numbers after
    // it.
    hash.write_u64(rel.size());
    hash.write({reinterpret_cast<const unsigned char*>(rel.data()), rel.size()});
    hash.write_u64(static_cast<std::uint64_t>(st.st_size));
    if (st.st_mtim.tv_sec < 0) {
      hash.write_u64(0); // no time (before 1970)
    } else {
      // Widened before multiplying, because nanoseconds overflow 64 bits beyond about 18.4 billion
      // seconds.
      const unsigned __int128 nanos =
          static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
          static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
      hash.write_u64(1);
      hash.write_u64(static_cast<std::uint64_t>(nanos));
      hash.write_u64(static_cast<std::uint64_t>(nanos >> 64));
    }
  }

  // The entries of `dir` (on level `depth`) in name order.
  void folder(const std::filesystem::path& dir, const std::string& prefix, int depth) {
    for (const auto& entry : list_sorted(dir)) {
      if (full) return;
      if (skipped(entry.name)) continue;
      const std::string rel = prefix + entry.name;
      if (entry.kind == EntryKind::File) {
        file(dir / entry.name, rel);
      } else if (entry.kind == EntryKind::Dir && depth < kSignatureDepth) {
        folder(dir / entry.name, rel + "/", depth + 1);
      }
    }
  }
};

} // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL), v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::write(std::span<const unsigned char> bytes) {
  length_ += bytes.size();
  for (unsigned char b : bytes) {
    // Bytes fill the word from its low end: 01 then 02 gives 0x0201. A partial word waits for the
    // next call, so how the input is split does not matter.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
}

void SipHash13::write_u64(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes);
}

std::uint64_t SipHash13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most seven bytes, leaving the top byte free for the length modulo 256.
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i)
    round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string signature(const std::filesystem::path& canonical) {
  Walk walk;
  // The starting folder's own name is tested like every entry's.
  if (!skipped(canonical.filename().native())) walk.folder(canonical, "", 1);
  return fmt::format("{:016x}-{}", walk.hash.finish(), walk.count);
}

} // namespace preview
