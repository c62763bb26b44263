// The one way in for a file that comes from outside (a project, the home
// folder, the data folder): opened with O_NONBLOCK so a FIFO never blocks,
// checked with fstat to be a regular file, and read in 64 KiB blocks under a
// byte cap checked on st_size and again while reading, so a file that grows
// or lies about its size is still refused. Links are refused on request.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bounded {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Caps for callers without one of their own.
inline constexpr std::uint64_t kText = 16 * kMiB; // JSON and text
inline constexpr std::uint64_t kImage = 64 * kMiB;
// No cap: for a streaming caller that keeps only a bounded part.
inline constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
// Bytes of one read.
inline constexpr std::size_t kBlock = 64 * 1024;
// Bytes of one read for a caller that streams past a whole large file and
// keeps little of it: fewer calls, still within the processor's cache.
inline constexpr std::size_t kLargeBlock = 512 * 1024;

enum class Links { Follow, Refuse };

struct Options {
  std::uint64_t cap = kText; // bytes the file may hold
  Links links = Links::Follow;
  // How the refusal names the cap; empty: "16 MiB", "40 KiB" or "1000 bytes".
  std::string_view cap_text = {};
  // Bytes a `Reader` asks for at a time.
  std::size_t block = kBlock;
};

// Why a file was not read. `reason` is "it is not a regular file.", "it is
// larger than {cap}." or the system's error text; `error` is the errno behind
// the last, 0 for the others.
struct Failure {
  int error = 0;
  std::string reason;
  mode_t mode = 0; // the file's type when it was not a regular file
  bool too_large = false;
  bool missing() const;
};

// The whole file, at most `options.cap` bytes.
std::expected<std::string, Failure> read(const std::filesystem::path& path,
                                         const Options& options = {});
// The same of `name` inside the open folder `dir`, never following a link.
std::expected<std::string, Failure> read_at(int dir, const std::string& name,
                                            const Options& options = {});

// The first `count` bytes at most; the rest of the file is never read.
std::expected<std::string, Failure> read_head(const std::filesystem::path& path, std::size_t count,
                                              Links links = Links::Follow);
std::expected<std::string, Failure> read_head_at(int dir, const std::string& name,
                                                 std::size_t count);

// The last `count` bytes at most, of a file of any size.
std::expected<std::string, Failure> read_tail(const std::filesystem::path& path, std::size_t count);

// A file opened as above, read one block at a time by a streaming caller.
class Reader {
public:
  static std::expected<Reader, Failure> open(const std::filesystem::path& path,
                                             const Options& options = {});
  static std::expected<Reader, Failure> open_at(int dir, const std::string& name,
                                                const Options& options = {});
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The next bytes, at most `Options::block` of them; empty at the end.
  // Fails once the file has grown past the cap.
  std::expected<std::string_view, Failure> next();
  // Hands the descriptor over to a caller that reads it its own way.
  int release();
  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }
  // Continues at byte `offset` of the file.
  std::expected<void, Failure> seek(std::uint64_t offset);
  // Bytes read so far, or the offset sought and those read after it.
  std::uint64_t offset() const { return offset_; }

private:
  Reader(int fd, std::uint64_t size, const Options& options);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t cap_ = 0;
  std::string cap_text_;
  std::size_t block_size_ = kBlock;
  std::string block_;
};

// Whether a live holder keeps a lock on the file or folder at `path`: opened
// without following a link or waiting on a FIFO, and never read.
bool locked(const std::filesystem::path& path);

// "it is larger than {cap}." as the reader words it.
std::string larger_than(std::uint64_t cap, std::string_view cap_text = {});

} // namespace bounded
