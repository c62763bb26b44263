// Image, sprite and studio commands through corvanthis-ipc, as the front end
// reaches them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using support::Json;

// Each instance owns two fresh directories: one is passed as --data-dir, the other serves as HOME.
// Commands run in separate processes, so whatever one call leaves for the next, such as a saved
// provider or a sprite, travels through these directories. Use one instance per test to keep that
// state apart.
struct Ipc {
  support::TempDir data{"images-ipc"};
  support::TempDir home{"images-home"};
  // FAKE_CLAUDE_DIR stands first in PATH, so a lookup of claude finds the fake before one
  // installed in /usr/bin.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + home.path().string(),
            std::string("PATH=") + FAKE_CLAUDE_DIR + ":/usr/bin:/bin"};
  }
  // Starts one process for one command and waits for its result. args must be the JSON text of the
  // command's arguments; extra holds NAME=value entries added after the common ones.
  support::ProcessResult run(const std::string& command, const std::string& args = "{}",
                             std::vector<std::string> extra = {}) const {
    auto e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    return support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), command, args},
                                {.env = e});
  }
  support::ProcessResult lines(const std::string& input) const {
    return support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
                                {.input = input, .env = env()});
  }
};

TEST(ImagesIpc, ProvidersCountsAndCancel) {
  Ipc ipc;
  support::FakeSdWebUi sd;
  // This reply never completes, so the generation below can end only through cancel_image.
  sd.draws(support::Reply::hang());
  sd.interrupt();
  Json providers = Json::array({{{"id", "or"},
                                 {"name", "Router"},
                                 {"preset", "openrouter"},
                                 {"base_url", "https://r"},
                                 {"enabled", false}},
                                {{"id", "sd"},
                                 {"name", "Draw"},
                                 {"preset", "sdwebui"},
                                 {"base_url", sd.url()},
                                 {"enabled", true}}});
  // The providers have to be stored first: the generate_image calls are new processes that know
  // only what the data directory holds.
  ASSERT_EQ(
      ipc.run("set_setting", Json{{"key", "providers"}, {"value", providers}}.dump()).exit_code, 0);
  // The refusal names the disabled state, not the openrouter preset, so being switched off is
  // reported first.
  EXPECT_EQ(ipc.run("generate_image",
                    R"({"req":{"provider_id":"or","model":"m","prompt":"p","count":1}})")
                .out,
            "ERROR Router is disabled. Enable it in Settings > Providers.\n");
  // The sd provider is enabled, so the request gets as far as the count; 5 is the first value past
  // the upper limit.
  EXPECT_EQ(ipc.run("generate_image",
                    R"({"req":{"provider_id":"sd","model":"m","prompt":"p","count":5}})")
                .out,
            "ERROR Count must be between 1 and 4.\n");

  // The generation hangs until cancel_image, sent once its request arrived.
  std::string input =
      R"(generate_image {"req":{"provider_id":"sd","model":"m","prompt":"p","count":1}})"
      "\n";
  // A live process is needed because the second command may be written only after the first has
  // reached the server, while standard input stays open.
  support::LiveProcess tool({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                             ipc.data.path().string(), "--stdin"},
                            ipc.env());
  tool.write(input);
  // Polls for up to 500 x 10 ms, about five seconds. Cancelling earlier could find no generation
  // to cancel and leave the first command hanging.
  for (int i = 0; i < 500 && sd.count("POST", "/sdapi/v1/txt2img") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sd.count("POST", "/sdapi/v1/txt2img"), 1u);
  tool.write("cancel_image\n");
  // Answers carry the number of their command, so this prefix picks the answer of generate_image,
  // command 1, and skips what cancel_image prints.
  auto answer = tool.wait_for([](const std::string& line) { return line.starts_with("ERROR 1 "); },
                              std::chrono::seconds(15));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ERROR 1 Cancelled.");
  tool.close_input();
  // The exit code is 0 even though a command failed: errors are reported per line, and closing the
  // input is the normal end.
  EXPECT_EQ(tool.wait(std::chrono::seconds(15)), 0);
  // Cancelling must also tell the image server to stop drawing, and do so once.
  EXPECT_EQ(sd.count("POST", "/sdapi/v1/interrupt"), 1u);
  // A new process reads the entry, so the failure was written to disk and not just held by the
  // process that was cancelled.
  auto log = ipc.run("list_activity", R"({"limit":10})");
  EXPECT_NE(log.out.find("Image generation failed: Cancelled."), std::string::npos) << log.out;
  EXPECT_EQ(ipc.run("list_images").out, "[]\n");
  EXPECT_EQ(ipc.run("delete_image", R"({"id":"x"})").out, "ERROR That image no longer exists.\n");
}

TEST(ImagesIpc, SpritesAndClaude) {
  Ipc ipc;
  EXPECT_EQ(ipc.run("studio_sprites_list").out, "[]\n");
  EXPECT_EQ(
      ipc.run("studio_sprite_save", R"({"sprite":{"id":"cat","name":"Cat","anims":{"move":[]}}})")
          .out,
      "null\n");
  // The id becomes the file name. The nine characters compared are the brace, the newline, two
  // spaces, the quoted id and the colon, which pins indented output with id as the first key.
  EXPECT_EQ(support::read_file(ipc.home / ".corvanthis/sprites/cat.json").substr(0, 9),
            "{\n  \"id\":");
  // facesRight, fps and motion were not in the saved sprite; the listing shows their defaults.
  EXPECT_EQ(ipc.run("studio_sprites_list").out,
            R"([{"id":"cat","name":"Cat","facesRight":true,"fps":6.0,"motion":"walker",)"
            R"("anims":{"move":[]}}])"
            "\n");
  // The space in the id is what gets refused. The id names a file, so its characters are limited.
  EXPECT_EQ(
      ipc.run("studio_sprite_save", R"({"sprite":{"id":"a cat","name":"Cat","anims":{"move":[]}}})")
          .out,
      "ERROR Sprite id may only contain letters, digits, '-' and '_'\n");
  // The fake prints each argument in brackets. The answer is a JSON string, so its line breaks
  // appear as a backslash and an n, which the raw literals match as they stand. The empty brackets
  // are the empty value of --tools, and the prompt follows the double dash so that it cannot be
  // taken for an option.
  auto asked = ipc.run("sprites_ask_claude", R"({"prompt":"draw"})");
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_NE(asked.out.find(R"([--print]\n[--output-format]\n[text]\n[--tools]\n[]\n)"
                           R"([--strict-mcp-config]\n[--model]\n[sonnet]\n[--]\n[draw]\n")"),
            std::string::npos)
      << asked.out;
  // Only the first 36 characters are compared, which leaves the status number and any text after
  // it open.
  EXPECT_EQ(ipc.run("sprites_ask_claude", R"({"prompt":"x"})", {"FAKE_CLAUDE=stderr-only"})
                .out.substr(0, 36),
            "ERROR claude exited with exit status");
}

// FIFOs and a 2 GiB sparse file among sprites and sidecars, and a 1 GB
// SKILL.md: each list answers at once without them, in little memory.
TEST(ImagesIpc, HostileFilesNeitherHangNorSwellTheLists) {
  Ipc ipc;
  // Writes the head, then extends the file with truncate, which raises the size without filling
  // the disk. A failed ASSERT_EQ returns from the lambda alone, which is why it must return void.
  const auto sparse = [](const std::filesystem::path& path, off_t size, std::string_view head) {
    support::write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  };
  const auto sprites = ipc.home / ".corvanthis/sprites";
  // The one sprite that must survive. It is written first because mkfifo does not create parent
  // directories.
  support::write_file(sprites / "cat.json", R"({"id":"cat","name":"Cat","anims":{"move":[]}})");
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so a plain open
  // would hang the list.
  ASSERT_EQ(::mkfifo((sprites / "x.json").c_str(), 0600), 0);
  // off_t is shifted rather than int, since 2 << 30 is 2147483648, one more than a 32-bit int can
  // hold.
  sparse(sprites / "big.json", off_t{2} << 30, "{");
  const auto month = ipc.data / "images/2026-12";
  std::filesystem::create_directories(month);
  ASSERT_EQ(::mkfifo((month / "fifo.json").c_str(), 0600), 0);
  sparse(month / "big.json", off_t{2} << 30, "{");
  const auto skill = ipc.home / ".corvanthis/skills/huge";
  // The front matter sits in the first bytes, so the name and description can be had without
  // reading the rest of the gigabyte.
  sparse(skill / "SKILL.md", off_t{1} << 30, "---\nname: Huge\ndescription: big\n---\n");

  struct Case {
    std::string command;
    std::string answer; // the start of it
  } cases[] = {
      {"studio_sprites_list", R"([{"id":"cat","name":"Cat",)"},
      {"list_images", "[]"},
      {R"(skills_list {"includeClaudeSkills":false})", R"({"skills":[{"id":")"},
      {R"(delete_image {"id":"x"})", "ERROR That image no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto started = std::chrono::steady_clock::now();
    // Splits at the first space only, so spaces inside the JSON would survive. A command without a
    // space runs with the default arguments.
    const auto space = c.command.find(' ');
    const auto result = space == std::string::npos
                            ? ipc.run(c.command)
                            : ipc.run(c.command.substr(0, space), c.command.substr(space + 1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(result.out.starts_with(c.answer)) << result.out << result.err;
    // The limit is 100 MiB, while the smallest oversized file is 1 GiB, so loading one whole would
    // break it.
    EXPECT_LT(result.max_rss_kb, 100 * 1024);
  }
  // Unlike the oversized sprite, the oversized skill is still listed, with the fields from its
  // head.
  const auto listed = ipc.run("skills_list", R"({"includeClaudeSkills":false})").out;
  EXPECT_NE(listed.find(R"("name":"Huge","description":"big")"), std::string::npos) << listed;
}

} // namespace
