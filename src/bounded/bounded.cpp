/*
 * Opens files read-only, turns away what is not a regular file and reads the rest under a byte
 * cap. The public read functions pass the result of opening a Reader to drain, which pulls blocks
 * through next until the file ends or enough bytes are kept. Type and size are checked on the open
 * descriptor, not on the path, so a file swapped in later cannot change the verdict. A Reader owns
 * its descriptor until release hands it over. The lock probe stands apart and opens a descriptor
 * of its own.
 */
#include "bounded/bounded.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace bounded {

namespace fs = std::filesystem;

namespace {

Failure system_failure(int error) {
  return Failure{.error = error, .reason = std::generic_category().message(error)};
}

// O_NOFOLLOW concerns only the last part of a path: a link among the parent folders is still
// followed.
int flags(Links links) {
  return O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
}

// Takes the open's result as it is, so a failed open passes straight through. Reaching `keep` ends
// the read quietly with what was gathered, while passing the reader's cap is a failure.
std::expected<std::string, Failure> drain(std::expected<Reader, Failure> opened,
                                          std::uint64_t keep) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::string bytes;
  if (opened->size() <= keep) bytes.reserve(static_cast<std::size_t>(opened->size()));
  while (bytes.size() < keep) {
    auto block = opened->next();
    if (!block) return std::unexpected(std::move(block.error()));
    if (block->empty()) break;
    // The last block can overshoot: with `keep` at 100000 and blocks of 65536 bytes, the second
    // adds only 34464.
    bytes.append(block->substr(0, static_cast<std::size_t>(keep - bytes.size())));
  }
  return bytes;
}

} // namespace

bool Failure::missing() const {
  return error == ENOENT;
}

bool locked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // An exclusive request conflicts with shared and exclusive locks alike, and LOCK_NB answers at
  // once instead of waiting. If the lock was free, this call now holds it until the close below.
  // Errors other than EWOULDBLOCK count as not locked.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A larger unit is used only when it divides the cap exactly, so the text never rounds: 1572864
// bytes reads "1536 KiB", not "1 MiB".
std::string larger_than(std::uint64_t cap, std::string_view cap_text) {
  if (!cap_text.empty()) return fmt::format("it is larger than {}.", cap_text);
  if (cap >= kMiB && cap % kMiB == 0) return fmt::format("it is larger than {} MiB.", cap / kMiB);
  if (cap >= 1024 && cap % 1024 == 0) return fmt::format("it is larger than {} KiB.", cap / 1024);
  return fmt::format("it is larger than {} bytes.", cap);
}

// A block of 0 is raised to 1, since a read of no bytes would look like the end of the file.
Reader::Reader(int fd, std::uint64_t size, const Options& options)
    : fd_(fd), size_(size), cap_(options.cap), cap_text_(options.cap_text),
      block_size_(std::max<std::size_t>(options.block, 1)) {}

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), offset_(other.offset_),
      cap_(other.cap_), cap_text_(std::move(other.cap_text_)), block_size_(other.block_size_),
      block_(std::move(other.block_)) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    offset_ = other.offset_;
    cap_ = other.cap_;
    cap_text_ = std::move(other.cap_text_);
    block_size_ = other.block_size_;
    block_ = std::move(other.block_);
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Reader, Failure> Reader::open(const fs::path& path, const Options& options) {
  return open_at(AT_FDCWD, path.string(), options);
}

// For a name inside a folder descriptor links are refused whatever `options.links` says; the
// option counts only with AT_FDCWD.
std::expected<Reader, Failure> Reader::open_at(int dir, const std::string& name,
                                               const Options& options) {
  const int fd =
      ::openat(dir, name.c_str(), flags(dir == AT_FDCWD ? options.links : Links::Refuse));
  if (fd < 0) return std::unexpected(system_failure(errno));
  // Built before the checks so that its destructor closes the descriptor on each failing return
  // below.
  Reader reader(fd, 0, options);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(system_failure(errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(
        Failure{.error = 0, .reason = "it is not a regular file.", .mode = info.st_mode});
  reader.size_ = static_cast<std::uint64_t>(info.st_size);
  if (reader.size_ > options.cap)
    return std::unexpected(
        Failure{.reason = larger_than(options.cap, options.cap_text), .too_large = true});
  return reader;
}

std::expected<std::string_view, Failure> Reader::next() {
  // Sized once: resizing a string to its own size writes nothing.
  block_.resize(block_size_);
  while (true) {
    const ssize_t got = ::read(fd_, block_.data(), block_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_failure(errno));
    offset_ += static_cast<std::uint64_t>(got);
    // Exactly `cap_` bytes pass; one more fails. The count is checked again here because the size
    // seen at opening may be out of date.
    if (offset_ > cap_)
      return std::unexpected(Failure{.reason = larger_than(cap_, cap_text_), .too_large = true});
    // The view points into `block_`, so it holds only until the following call or until the reader
    // is moved or destroyed.
    return std::string_view(block_.data(), static_cast<std::size_t>(got));
  }
}

int Reader::release() {
  return std::exchange(fd_, -1);
}

// The sought offset counts towards the cap as if those bytes had been read.
std::expected<void, Failure> Reader::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(system_failure(errno));
  offset_ = offset;
  return {};
}

std::expected<std::string, Failure> read_tail(const fs::path& path, std::size_t count) {
  auto reader = Reader::open(path, {.cap = kUnbounded});
  if (!reader) return std::unexpected(std::move(reader.error()));
  // For 1000 bytes and a count of 300 reading starts at 700. A shorter file is read from its
  // start, which also keeps the subtraction from wrapping.
  if (reader->size() > count)
    if (auto sought = reader->seek(reader->size() - count); !sought)
      return std::unexpected(std::move(sought.error()));
  return drain(std::move(reader), count);
}

std::expected<std::string, Failure> read(const fs::path& path, const Options& options) {
  return drain(Reader::open(path, options), kUnbounded);
}

std::expected<std::string, Failure> read_at(int dir, const std::string& name,
                                            const Options& options) {
  return drain(Reader::open_at(dir, name, options), kUnbounded);
}

std::expected<std::string, Failure> read_head(const fs::path& path, std::size_t count,
                                              Links links) {
  // The cap is lifted so that a large file is cut at `count` instead of refused.
  return drain(Reader::open(path, {.cap = kUnbounded, .links = links}), count);
}

std::expected<std::string, Failure> read_head_at(int dir, const std::string& name,
                                                 std::size_t count) {
  return drain(Reader::open_at(dir, name, {.cap = kUnbounded}), count);
}

} // namespace bounded
