// Screenshot helpers: browser search, console and page text extraction, the
// per-run picture folder, and the browser run's limit with a fake browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "agent/registry.h"
#include "core/rt.h"
#include "preview/shot/shot.h"
#include "preview/state.h"
#include "proc/child.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace shot = preview::shot;

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  // Empty when the variable was not set before. The destructor then removes the variable, since
  // setting it to an empty string would be a different state.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Two guards on the same name must end in reverse order, as nested scopes and locals do, or the
  // older value would not come back last.
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The script needs the execute permission to be started as a program, and owner_all includes it.
void write_script(const fs::path& path, const std::string& body) {
  support::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// An application with a preview state and a site folder of its own.
struct ShotApp {
  support::TestApp test;
  // Destroyed before test, whose application still holds the preview state made with it. Tests
  // that start a server therefore call stop_all at their end, while the runtime is alive.
  rt::Runtime runtime;
  support::TempDir site{"shot-site"};
  // Resolved once, so links in the temporary path cannot make two spellings of the same folder.
  fs::path folder = fs::canonical(site.path());
  ShotApp() {
    test.app.preview = preview::State::create(runtime);
    test.app.agents = std::make_shared<agent::Registry>();
  }
};

// Only the text between the quotes is kept, lines from other sources and empty messages are
// dropped, and a carriage return at the end of a line does no harm. At most 20 messages are
// returned, the earliest ones: "hello" and m0 to m18 make 1 + 19 = 20, so m19 to m24 are left out.
TEST(Shot, ParseConsoleKeepsBareMessages) {
  std::string log =
      "[1227/041500.123:INFO:CONSOLE(3)] \"hello\", source: http://127.0.0.1:1/a/ (3)\r\n"
      "[1227/041500.124:INFO:other.cc(9)] not console\n"
      "[1227/041500.125:INFO:CONSOLE(4)] \"\", source: x (4)\n";
  for (int i = 0; i < 25; ++i)
    log += "[x:INFO:CONSOLE(1)] \"m" + std::to_string(i) + "\", source: y (1)\n";
  const auto messages = shot::parse_console(log);
  ASSERT_EQ(messages.size(), 20u);
  EXPECT_EQ(messages[0], "hello");
  EXPECT_EQ(messages[1], "m0");
  EXPECT_EQ(messages[19], "m18");
}

// Scripts, styles, comments and noscript content do not count as text, and runs of white space
// become one space. Entities are decoded once: "&amp;lt;" gives "&lt;" and not "<".
TEST(Shot, PageText) {
  struct Case {
    std::string html, title, text;
  };
  const Case cases[] = {
      {"<script>var a = 1;</script><style>p{}</style><!-- note -->", "", ""},
      {"<html><head><title> My &amp;\n Page </title></head><body><p>Hi&nbsp;<b>there</b></p>"
       "<noscript>x</noscript>&amp;lt;</body></html>",
       "My & Page", "Hi there &lt;"},
      {"<p>a &lt; b &gt; c &quot;d&quot; &#39;e&#39;</p>", "", "a < b > c \"d\" 'e'"},
  };
  for (const auto& c : cases) {
    const auto [title, text] = shot::page_text(c.html);
    EXPECT_EQ(title, c.title) << c.html;
    EXPECT_EQ(text, c.text) << c.html;
  }
  // The two-byte character takes bytes 2048 and 2049, so a cut at 2048 bytes would split it. It is
  // left out whole, and the text ends after 2047 letters.
  const std::string long_text = std::string(2047, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(shot::page_text(long_text).second, std::string(2047, 'a'));
}

// run_dir drops slashes and dots from an id, so "ab/../cd" becomes "abcd" and cannot climb out of
// the previews folder. An id such as "/./" leaves nothing and would name the previews folder
// itself, and latest_png refuses ids of that kind.
TEST(Shot, RunFolderPicturesAndPhoneReads) {
  support::TempDir data("shot-data");
  EXPECT_EQ(shot::run_dir(data.path(), "ab/../cd"), data.path() / "previews" / "abcd");
  EXPECT_EQ(shot::run_dir(data.path(), "/./"), data.path() / "previews");
  for (const char* id : {"../x", "", "/"})
    EXPECT_EQ(shot::latest_png(data.path(), id).error(), "That is not a run id.") << id;

  const fs::path dir = shot::run_dir(data.path(), "run-1");
  // A valid id without pictures is not an error: the call succeeds and holds no picture.
  EXPECT_EQ(shot::latest_png(data.path(), "run-1").value(), std::nullopt);
  fs::create_directories(dir);
  // Ten pictures fill the folder, so next_path has to make room for the new one. It removes the
  // lowest number, 10, and leaves files that are not pictures alone.
  for (int i = 10; i < 20; ++i)
    support::write_file(dir / (std::to_string(i) + ".png"), "png" + std::to_string(i));
  support::write_file(dir / "notes.txt", "kept");
  const fs::path next = shot::next_path(dir);
  EXPECT_FALSE(fs::exists(dir / "10.png"));
  EXPECT_TRUE(fs::exists(dir / "11.png"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(next.parent_path(), dir);
  EXPECT_EQ(next.extension(), ".png");

  // Names are compared as numbers, so 100 beats 19, and the plus sign is accepted. "zzz.png" would
  // come last by name but has no number and is passed over.
  support::write_file(dir / "+100.png", "newest");
  support::write_file(dir / "zzz.png", "not a number");
  const auto newest = shot::latest(dir);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->first, 100);
  EXPECT_EQ(shot::latest_png(data.path(), "run-1").value(), "newest");
  const auto info = preview::shot_info(newest->second, newest->first, {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data_url, "data:image/png;base64,bmV3ZXN0");
}

// PATH and HOME both point at the test folder, so the search through them finds just what the test
// puts there. The script is called "browser", a name the search does not look for, so at first
// only the setting leads to it.
TEST(Shot, FindChromePrefersTheSetting) {
  support::TempDir dir("shot-chrome");
  const fs::path browser = dir.path() / "browser";
  write_script(browser, "exit 0\n");
  ScopedEnv path("PATH", dir.path().string());
  ScopedEnv home("HOME", dir.path().string());
  {
    ScopedEnv chrome("CORVANTHIS_CHROME", browser.string());
    EXPECT_EQ(shot::find_chrome(), browser);
  }
  ScopedEnv chrome("CORVANTHIS_CHROME", (dir.path() / "missing").string());
  EXPECT_EQ(shot::find_chrome(), std::nullopt);
  // The setting still names a missing file here, so the result shows that a useless setting falls
  // through to the search along PATH.
  write_script(dir.path() / "chromium", "exit 0\n");
  EXPECT_EQ(shot::find_chrome(), dir.path() / "chromium");
  // A browser that writes nothing gives no picture.
  ScopedEnv set("CORVANTHIS_CHROME", browser.string());
  // The script ends with success, so the exit status alone does not count: the picture file has to
  // exist.
  EXPECT_EQ(shot::screenshot("http://127.0.0.1:1/", dir.path() / "out" / "1.png").error(),
            "Chrome did not produce a screenshot.");
}

// The script waits for a child that sleeps 600 seconds. Killing the shell alone would leave that
// child running, so the limit has to end the whole process group, and the profile folder has to go
// as well.
TEST(Shot, HangingBrowserIsKilledWithItsGroup) {
  support::TempDir dir("shot-hang");
  const fs::path browser = dir.path() / "browser";
  const fs::path pids = dir.path() / "pids";
  // Records its profile, starts a child, and never exits.
  write_script(browser, "for a in \"$@\"; do case $a in --user-data-dir=*) echo \"${a#*=}\" > " +
                            (dir.path() / "profile").string() + ";; esac; done\n" +
                            "sleep 600 & echo $! > " + pids.string() + "\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto ran = shot::run_chrome(
      browser, [](const fs::path& profile) { return shot::dump_args("http://x/", profile); }, 1s);
  // Allows time for the clean-up after the one-second limit, yet stays far below the child's 600
  // seconds, so it fails if the run waits for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ran.error(), "Chrome took too long to load the page.");
  const std::string profile = support::read_file(dir.path() / "profile");
  EXPECT_TRUE(profile.find("corvanthis-chrome-") != std::string::npos);
  // echo ends the recorded path with a newline, which is cut off first. With it the path would
  // never exist and the check would prove nothing.
  EXPECT_FALSE(fs::exists(profile.substr(0, profile.size() - 1)));
  const int child = std::stoi(support::read_file(pids));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the process exists. A killed child stays
    // visible until it is reaped, so the test looks again for up to 100 times 20 ms, two seconds
    // in all.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Shot, TakeScreenshotKeepsTenPicturesPerRun) {
  ShotApp shots;
  auto& test = shots.test;
  const fs::path& folder = shots.folder;
  support::TempDir bin("shot-bin");
  const fs::path browser = bin.path() / "browser";
  // Writes its --screenshot file and logs one console message.
  write_script(browser, "for a in \"$@\"; do case $a in --screenshot=*) printf PNG > \"${a#*=}\";; "
                        "esac; done\necho '[1:INFO:CONSOLE(1)] \"ready\", source: x (1)' >&2\n");
  ScopedEnv chrome("CORVANTHIS_CHROME", browser.string());

  // The folder is still empty. take_screenshot reports that, while auto_shot gives up quietly and
  // must not leave an empty picture folder behind.
  EXPECT_EQ(preview::take_screenshot(test.app, "run-1", folder, std::nullopt).error(),
            "This project has no page to show yet.");
  preview::auto_shot(test.app, folder, "run-1");
  EXPECT_FALSE(fs::exists(test.app.data_dir / "previews" / "run-1"));

  support::write_file(folder / "index.html", "<body style='background:red'></body>");
  // An explicit address is accepted only for the project's own running dev server. None runs here,
  // so the address is refused although a static page exists.
  EXPECT_EQ(preview::take_screenshot(test.app, "run-1", folder, "http://127.0.0.1:5173/").error(),
            "That address is not this project's running dev server.");
  // One shot more than the ten that are kept, so the last one has to push out the first.
  for (int i = 0; i < 11; ++i) {
    auto info = preview::take_screenshot(test.app, "run-1", folder, std::nullopt);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->console, std::vector<std::string>{"ready"});
    // "UE5H" is base64 for "PNG", the three bytes that the script writes as its picture.
    EXPECT_EQ(info->data_url, "data:image/png;base64,UE5H");
    EXPECT_EQ(fs::path(info->path),
              test.app.data_dir / "previews" / "run-1" / (std::to_string(info->taken_at) + ".png"));
    // The file name comes from taken_at, so the pause gives the shots distinct times and a clear
    // oldest one.
    std::this_thread::sleep_for(3ms);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(test.app.data_dir / "previews" / "run-1"))
    ++files;
  EXPECT_EQ(files, 10u);
  test.app.preview->stop_all();
}

// Three shots of one run start together while a reader keeps opening the .png files in its folder.
// No two shots may share a name, and a file may carry a .png name there only once it is complete.
TEST(Shot, ShotsAtOnceGetNamesOfTheirOwnAndReadersSeeWholePictures) {
  ShotApp shots;
  auto& test = shots.test;
  const fs::path& folder = shots.folder;
  support::write_file(folder / "index.html", "<body></body>");
  // Profiles in /tmp: short enough for the browser's socket in a folder of
  // the profile.
  ScopedEnv tmpdir("TMPDIR", "/tmp");
  support::TempDir bin("shot-bin");
  // The unique folder name in the marker keeps other test runs that share /tmp from causing a
  // false result.
  const std::string marker = "org.chromium.Chromium." + bin.path().filename().string();
  const fs::path browser = bin.path() / "browser";
  // Leaves a file in its temporary folder and writes its picture slowly.
  write_script(browser,
               ": > \"$TMPDIR/" + marker +
                   "\"\n"
                   "for a in \"$@\"; do case $a in --screenshot=*) f=${a#*=}; printf PNG > "
                   "\"$f\"; sleep 0.05; printf PNG >> \"$f\";; esac; done\n");
  ScopedEnv chrome("CORVANTHIS_CHROME", browser.string());
  const fs::path dir = test.app.data_dir / "previews" / "run-1";

  // Atomic because one thread sets it while the reader polls it. The string torn needs no lock:
  // the reader alone writes it, and it is compared after the join.
  std::atomic<bool> done = false;
  std::string torn;
  std::jthread reader([&] {
    while (!done) {
      std::error_code ec;
      // The folder does not exist until the first picture is taken, so errors go into ec and just
      // end this pass. The outer loop then tries again.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".png") {
          const std::string bytes = support::read_file(it->path());
          // The script writes "PNG", waits 50 ms and writes the second half. A reader that finds
          // the short text has seen a picture before it was finished.
          if (bytes != "PNGPNG") torn = it->path().filename().string() + ": " + bytes;
        }
    }
  });
  // One slot for each thread. The vector is not resized while they run, so the references stay
  // valid and no lock is needed.
  std::vector<std::expected<preview::ShotInfo, std::string>> taken(3);
  {
    // The jthreads join when this block ends, so done is set only after all three shots have
    // finished and the reader covers the whole time.
    std::vector<std::jthread> threads;
    for (auto& shot : taken)
      threads.emplace_back(
          [&] { shot = preview::take_screenshot(test.app, "run-1", folder, std::nullopt); });
  }
  done = true;
  reader.join();
  std::set<std::string> paths;
  for (const auto& shot : taken) {
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(support::read_file(shot->path), "PNGPNG");
    paths.insert(shot->path);
  }
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(torn, "");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
    ++files;
  // Exactly the three pictures remain, so no unfinished file may be left in the run folder.
  EXPECT_EQ(files, 3u);
  // The script writes the marker into its TMPDIR. Finding it directly in /tmp would mean that the
  // browser had been handed the caller's folder instead of one of its own.
  EXPECT_FALSE(fs::exists("/tmp/" + marker));
  test.app.preview->stop_all();
}

TEST(Shot, RealBrowserPhotographsTheStaticPage) {
  if (!proc::find_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  support::TestApp test;
  rt::Runtime runtime;
  test.app.preview = preview::State::create(runtime);
  test.app.agents = std::make_shared<agent::Registry>();
  support::TempDir site("shot-red");
  const fs::path folder = fs::canonical(site.path());
  support::write_file(folder / "index.html",
                      "<html><body style='margin:0;background:#ff0000'></body></html>");
  ScopedEnv chrome(
      "CORVANTHIS_CHROME",
      (fs::path(CORVANTHIS_SOURCE_DIR) / "tests/support/chromium-no-sandbox").string());
  auto info = preview::take_screenshot(test.app, "red", folder, std::nullopt);
  ASSERT_TRUE(info) << info.error();
  // The text after the comma is base64 for the eight-byte signature that starts a PNG file.
  EXPECT_TRUE(info->data_url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  const std::string png = support::read_file(info->path);
  ASSERT_GT(png.size(), 24u);
  // Reads a big-endian 32-bit number. Each byte goes through uint8_t first, since a negative char
  // would otherwise spread its sign over the higher bits. The size check above covers the last
  // byte read, number 23.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // In a PNG the width stands at byte 16 and the height at byte 20, after the signature and the
  // length and type of the first chunk. They must match the --window-size argument.
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);
  test.app.preview->stop_all();
}

// A folder whose path is exactly `size` bytes long.
fs::path folder_of_length(const support::TempDir& base, std::size_t size) {
  // One byte is added for the separator. With a base of 20 bytes and a size of 60, used is 21 and
  // the name gets 39 letters: 20 + 1 + 39 = 60. The size must be larger than used, or the unsigned
  // subtraction wraps around.
  const std::size_t used = base.path().native().size() + 1;
  const fs::path path = base / std::string(size - used, 'a');
  fs::create_directory(path);
  return path;
}

TEST(Shot, TheBrowserGetsAShortPrivateTemporaryFolderThatGoesWithIt) {
  // The part that the browser adds to its temporary folder: 29 bytes for the folder name with its
  // slash and 16 for the socket, 45 in all.
  constexpr std::size_t kSocket =
      std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size();
  support::TempDir base("shot-tmp"), runtime("shot-run"), bin("shot-bin");
  // Too long on purpose. A folder named "corvanthis-browser-" inside it would already take 60 + 1
  // + 19 = 80 bytes, and the socket's 45 bring that to 125, over the 107 that a Unix socket path
  // can have. The browser's folder therefore has to go elsewhere.
  const fs::path tmpdir = folder_of_length(base, 60);
  const fs::path seen = bin / "seen";
  const fs::path browser = bin / "browser";
  // Records its TMPDIR and that folder's mode, makes its socket folder there
  // as the browser does, then ends or hangs.
  write_script(browser, "echo \"$TMPDIR $(stat -c %a \"$TMPDIR\")\" > " + seen.string() +
                            "\nmkdir \"$TMPDIR/org.chromium.Chromium.Ab12Cd\" && : > "
                            "\"$TMPDIR/org.chromium.Chromium.Ab12Cd/SingletonSocket\"\n"
                            "[ \"$HANG\" = 1 ] && sleep 600\nexit 0\n");
  ScopedEnv tmp("TMPDIR", tmpdir.string());
  // At 101 bytes this leaves no room for the socket path either, so the row expects the fallback
  // to /tmp.
  const std::string too_long = "/" + std::string(100, 'r');
  struct Case {
    std::optional<std::string> runtime; // XDG_RUNTIME_DIR
    fs::path parent;                    // where the folder goes
    bool hang;
  } cases[] = {{runtime.path().string(), runtime.path(), false},
               {runtime.path().string(), runtime.path(), true},
               {std::nullopt, "/tmp", false},
               {too_long, "/tmp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("unset") + (c.hang ? " hanging" : ""));
    // This guard takes an optional value, which the row without XDG_RUNTIME_DIR needs; ScopedEnv
    // can only set a variable.
    support::EnvGuard run("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv hang("HANG", c.hang ? "1" : "0");
    // A hanging run gets a short limit to keep the test quick. The others get ten seconds, so that
    // a slow machine is not taken for a hang.
    auto ran = shot::run_chrome(
        browser, [](const fs::path& profile) { return shot::dump_args("http://x/", profile); },
        c.hang ? 1s : 10s);
    EXPECT_EQ(ran.has_value(), !c.hang);
    // The script wrote the folder and its mode on one line with a space between them, and reading
    // word by word splits them again.
    std::istringstream line(support::read_file(seen));
    std::string folder, mode;
    line >> folder >> mode;
    EXPECT_EQ(fs::path(folder).parent_path(), c.parent);
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("corvanthis-browser-"));
    EXPECT_EQ(mode, "700");
    // A socket address on Linux holds 108 bytes including the closing zero, which leaves 107 for
    // the path. Less the socket's 45, the folder may have at most 62.
    EXPECT_LE(folder.size() + kSocket, 107u);
    // The folder still contains the browser's socket folder, so it has to be removed with its
    // contents, after a normal end as well as after a kill.
    EXPECT_FALSE(fs::exists(folder));
    // Nothing may stay in either candidate folder, whichever of them was used for this row.
    EXPECT_TRUE(fs::is_empty(tmpdir));
    EXPECT_TRUE(fs::is_empty(runtime.path()));
  }
}

TEST(Shot, RealBrowserLeavesNothingBehindEvenOnAPageThatNeverEnds) {
  if (!proc::find_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  support::TempDir base("shot-tmp"), runtime("shot-run"), site("shot-pages");
  const fs::path tmpdir = folder_of_length(base, 60);
  ScopedEnv tmp("TMPDIR", tmpdir.string());
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
  support::write_file(site / "red.html", "<body style='background:red'></body>");
  // The endless script keeps the page from ever finishing, so this run can end only through the
  // time limit.
  support::write_file(site / "spin.html", "<body><script>while(true){}</script></body>");
  const fs::path browser = fs::path(CORVANTHIS_SOURCE_DIR) / "tests/support/chromium-no-sandbox";
  for (const char* page : {"red.html", "spin.html"}) {
    SCOPED_TRACE(page);
    // Lies in the site folder, away from the two folders that must be empty afterwards.
    const fs::path out = site / (std::string(page) + ".png");
    auto ran = shot::run_chrome(
        browser,
        [&](const fs::path& profile) {
          auto args = shot::common_args(profile);
          args.push_back("--screenshot=" + out.string());
          args.push_back("file://" + (site / page).string());
          return args;
        },
        4s);
    // Only the plain page has to give a picture. What the endless page returns is left open, and
    // the checks below on what stays behind apply to both.
    if (std::string(page) == "red.html") {
      EXPECT_TRUE(ran && fs::exists(out));
    }
    EXPECT_TRUE(fs::is_empty(tmpdir));
    EXPECT_TRUE(fs::is_empty(runtime.path()));
  }
}

// Fixes the positions as well as the values. The 16 common arguments come first, so the two that
// dump_args adds, the mode and the address, stand at 16 and 17 and make 18.
TEST(Shot, Arguments) {
  const auto args = shot::dump_args("http://127.0.0.1:9/", "/tmp/p");
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(shot::common_args("/tmp/p").size(), 16u);
  EXPECT_EQ(args[13], "--user-data-dir=/tmp/p");
  EXPECT_EQ(args[14], "--window-size=1280,800");
  EXPECT_EQ(args[16], "--dump-dom");
  EXPECT_EQ(args[17], "http://127.0.0.1:9/");
}

} // namespace
