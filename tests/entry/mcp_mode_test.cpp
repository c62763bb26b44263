// The tool-server mode through the real executable.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using support::run_process;

const std::string kProgram = support::built_program("src/shell/corvanthis");

TEST(McpMode, BadCommandLineExitsTwoWithoutReadingInput) {
  // Each pair holds the arguments after the mode switch and the message expected behind the
  // program's prefix.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--data-dir <folder> is required"},
      {{"--data-dir", "a", "--data-dir", "a"}, "--data-dir was given twice"},
      {{"--foo"}, "--foo needs a value"},
      {{"--foo", "bar"}, "unknown argument --foo"},
      {{"--data-dir", "d", "--collections", "a,,b"}, "--collections has an empty id"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv = {kProgram, "--mcp-library"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Input would make a reading process answer; none may come.
    auto r = run_process(argv, {.input = "{\"id\":1,\"method\":\"ping\"}\n"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "corvanthis --mcp-library: " + message + "\n");
    // The complaint goes to the error output alone, as standard output carries the replies.
    EXPECT_EQ(r.out, "");
  }
}

TEST(McpMode, UnavailableLibraryIsReportedAndRequestsAnswered) {
  // Sends a tool call, a message without an id, and a request whose id is null.
  auto r = run_process({kProgram, "--mcp-library", "--data-dir", "/nonexistent"},
                       {.input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\","
                                 "\"params\":{\"name\":\"library_search\",\"arguments\":"
                                 "{\"query\":\"x\"}}}\n{\"method\":\"ping\"}\n"
                                 "{\"id\":null,\"method\":\"tools/list\"}\n"});
  // A missing database does not end the server: it reports the problem once and serves until the
  // input ends.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "corvanthis library: There is no Library database at /nonexistent/library.sqlite.\n");
  auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The failure comes back as a tool result marked isError, not as a protocol error. The text is
  // compared exactly, so the order of the keys matters.
  EXPECT_EQ(
      r.out.substr(0, newline),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"The Library is not available: There is no Library database at /nonexistent/library.sqlite.","type":"text"}],"isError":true}})");
  // A null id still gets a reply. The search starts after the first line, so the tool call's
  // answer cannot match.
  EXPECT_NE(r.out.find(R"({"id":null,"jsonrpc":"2.0","result":{"tools":[)", newline),
            std::string::npos);
  // Without a library the collection list in the tool description is empty.
  EXPECT_NE(r.out.find("Collections: .\""), std::string::npos);
}

TEST(McpMode, HugeLineKeepsMemoryBounded) {
  const std::vector<std::string> argv = {kProgram, "--mcp-library", "--data-dir", "/nonexistent"};
  const std::string ping = "{\"id\":7,\"method\":\"ping\"}\n";
  // The same run with a line of 1000 bytes measures the program's ordinary peak, so the difference
  // below comes from the long line.
  auto baseline = run_process(argv, {.input = std::string(1000, 'z') + "\n" + ping});
  // 50 MiB, far above the 20 MiB of growth allowed below, so a program that kept the whole line
  // would fail.
  std::string input(50u << 20, 'z');
  input += "\n" + ping;
  auto r = run_process(argv, {.input = std::move(input)});
  EXPECT_EQ(r.exit_code, 0);
  // The long line gets a single error with a null id, since its own id is not read, and the ping
  // after it is answered normally.
  EXPECT_EQ(r.out,
            R"({"error":{"code":-32600,"message":"Request too large."},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"id":7,"jsonrpc":"2.0","result":{}})"
            "\n");
  // One line may take 1 MiB; the discarded rest must not grow anything.
  EXPECT_LT(r.max_rss_kb - baseline.max_rss_kb, 20 * 1024) << "peak memory grew with the line";
}

TEST(McpMode, ClosedOutputEndsWithStatusZero) {
  std::string input;
  // Many requests make the program write again after its reader has gone: 2000 replies of 37 bytes
  // come to 74,000 bytes.
  for (int i = 0; i < 2000; ++i)
    input += "{\"id\":1,\"method\":\"ping\"}\n";
  auto r = run_process({kProgram, "--mcp-library", "--data-dir", "/nonexistent"},
                       {.input = std::move(input), .close_stdout_early = true});
  // Writing to a closed pipe raises a signal that by default kills the process, so 0 shows the
  // program ended by itself.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

} // namespace

namespace {

TEST(DesktopMode, WithoutADisplayTheBuildFailureIsReported) {
  // Both data locations point into this folder, which keeps the run away from the user's own
  // files.
  support::TempDir home("corvanthis-nodisplay");
  // Extra entries cannot remove the test's own display, so `env` does.
  auto r = support::run_process(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", kProgram},
      {.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()},
       .timeout = std::chrono::seconds(20)});
  // A program that did open a window would keep running until the 20 s limit.
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  // Only the beginning is fixed, as the cause that follows may differ between systems.
  EXPECT_TRUE(r.err.starts_with("error while building Corvanthis: ")) << r.err;
}

} // namespace
