// The folder signature that tells the front end a project's files changed:
// SipHash-1-3 over the relative path, size and modification time of at most
// 5000 regular files, walked in name order at most 8 levels deep, without
// following links and without version-control, dependency and build folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace preview {

inline constexpr std::size_t kSignatureFiles = 5000;
inline constexpr int kSignatureDepth = 8;

// 16 lowercase hexadecimal digits, "-", the file count ("-5001" when the
// walk stopped at the limit).
std::string signature(const std::filesystem::path& canonical);

// SipHash-1-3, fed in pieces.
class SipHash13 {
public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::span<const unsigned char> bytes);
  void write_u64(std::uint64_t value);
  std::uint64_t finish() const;

private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

} // namespace preview
