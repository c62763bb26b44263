/*
 * Checks that bounded reads return a regular file's bytes up to a cap and refuse anything else
 * with a reason, without waiting on it. Tree lays out ordinary and awkward files in a temporary
 * folder, and the tests read them by path, relative to an open directory, as a head and as a
 * stream of blocks. Errors also carry an errno value, the file mode and a too-large mark, so a
 * caller need not parse the text.
 */
#include "bounded/bounded.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bounded::Links;

struct Tree {
  support::TempDir dir{"corvanthis-bounded"};
  Tree() {
    support::write_file(dir / "small.txt", "hello\n");
    // Exactly 100 bytes, to test the boundary: a cap of 100 accepts it and 99 refuses it.
    support::write_file(dir / "exact", std::string(100, 'x'));
    ::mkfifo((dir / "fifo").c_str(), 0600);
    fs::create_directory(dir / "folder");
    fs::create_symlink("small.txt", dir / "link");
    // 2 GiB that take no room: the size alone refuses it.
    const int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    // The shift is done in off_t, because 2 << 30 does not fit a 32-bit int.
    EXPECT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
};

TEST(Bounded, ReadsRegularFilesAndRefusesTheRestWithoutWaiting) {
  Tree t;
  // For "exact" only the length is compared, so its expected text stays empty. Where cap_text is
  // given, the message shows it in place of the real cap.
  struct Case {
    const char* name;
    bounded::Options options;
    const char* expected; // the bytes, or the reason
    bool ok;
  } cases[] = {
      {"small.txt", {}, "hello\n", true},
      {"exact", {.cap = 100}, "", true},
      {"exact", {.cap = 99}, "it is larger than 99 bytes.", false},
      {"sparse", {}, "it is larger than 16 MiB.", false},
      {"sparse", {.cap = 40 * 1024, .cap_text = "16 MB"}, "it is larger than 16 MB.", false},
      {"fifo", {}, "it is not a regular file.", false},
      {"folder", {}, "it is not a regular file.", false},
      {"missing", {}, "No such file or directory", false},
      {"link", {}, "hello\n", true},
      {"link", {.links = Links::Refuse}, "Too many levels of symbolic links", false},
  };
  // Nothing writes to the FIFO, so a plain blocking open would hang on it.
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bounded::read(t.dir / c.name, c.options);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().reason);
    if (c.ok && std::string_view(c.name) == "exact")
      EXPECT_EQ(got->size(), 100u);
    else if (c.ok)
      EXPECT_EQ(*got, c.expected);
    else
      EXPECT_EQ(got.error().reason, c.expected);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(bounded::read(t.dir / "missing").error().missing());
  EXPECT_TRUE(S_ISDIR(bounded::read(t.dir / "folder").error().mode));
  EXPECT_TRUE(bounded::read(t.dir / "sparse").error().too_large);
}

TEST(Bounded, ReadAtNeverFollowsALink) {
  Tree t;
  const int dir = ::open(t.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(bounded::read_at(dir, "small.txt").value(), "hello\n");
  // No option is passed here, yet the link is refused, unlike with read(), which follows links by
  // default.
  EXPECT_EQ(bounded::read_at(dir, "link").error().error, ELOOP);
  EXPECT_EQ(bounded::read_head_at(dir, "small.txt", 4).value(), "hell");
  EXPECT_EQ(bounded::read_head_at(dir, "fifo", 4).error().reason, "it is not a regular file.");
  ::close(dir);
}

TEST(Bounded, TheCapHoldsWhileReadingAFileWhoseSizeSaysLess) {
  // /proc files report a size of 0 and hold more.
  auto whole = bounded::read("/proc/self/status");
  ASSERT_TRUE(whole.has_value()) << whole.error().reason;
  // Makes sure that the cap of 64 below is really exceeded.
  ASSERT_GT(whole->size(), 64u);
  // The reported size of 0 passes a check against 64, so only counting the bytes as they arrive
  // can refuse this file.
  auto capped = bounded::read("/proc/self/status", {.cap = 64});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().reason, "it is larger than 64 bytes.");
  EXPECT_TRUE(capped.error().too_large);
}

TEST(Bounded, HeadKeepsTheFirstBytesOfAnySizeAndTheReaderStreamsBlocks) {
  Tree t;
  // The size does not matter for a head, and a hole in a file reads as zero bytes.
  EXPECT_EQ(bounded::read_head(t.dir / "sparse", 10).value(), std::string(10, '\0'));
  EXPECT_EQ(bounded::read_head(t.dir / "small.txt", 100).value(), "hello\n");
  EXPECT_EQ(bounded::read_head(t.dir / "link", 3, Links::Refuse).error().error, ELOOP);

  std::string content;
  for (int i = 0; i < 200000; ++i)
    content += static_cast<char>('a' + i % 26);
  support::write_file(t.dir / "big", content);
  auto reader = bounded::Reader::open(t.dir / "big");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->size(), content.size());
  std::string streamed;
  // An empty block means the end of the file; a failure would be an error instead.
  while (true) {
    auto block = reader->next();
    ASSERT_TRUE(block.has_value());
    if (block->empty()) break;
    EXPECT_LE(block->size(), bounded::kBlock);
    streamed.append(*block);
  }
  EXPECT_EQ(streamed, content);
  EXPECT_EQ(reader->offset(), content.size());
}

} // namespace
