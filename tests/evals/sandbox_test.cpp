/*
 * Checks the argument list built for bwrap, the reading of what comes back from a run, the
 * register of project roots and the lookup of temporary folders. The inputs are folders made for
 * the test, environment variables set through scoped guards and hand-written status text, and the
 * results are compared as plain values. Mount order is the main concern of the first tests,
 * because a later mount covers an earlier one at the same place or below it. The environment and
 * the register belong to the whole process, so each guard's scope decides what the calls inside it
 * see.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "evals/sandbox.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using evals::sandbox::argv;

TEST(Sandbox, ArgumentListHidesSessionFoldersAndBindsTheRootLast) {
  support::TempDir dir;
  fs::create_directory(dir / "real");
  // The root is passed as this link, while the expected list holds the real folder, so argv has to
  // resolve links in the root.
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "runtime");
  fs::create_directory(dir / "tmpdir");
  // Paths are compared as strings, so each one is made canonical first; the test's own folder may
  // itself lie behind a link.
  const std::string real = fs::canonical(dir / "real").string();
  const std::string runtime_dir = fs::canonical(dir / "runtime").string();
  const std::string tmpdir_dir = fs::canonical(dir / "tmpdir").string();
  // Quotes, a semicolon and && must arrive as one untouched last argument, since only the inner sh
  // may interpret them.
  const std::string command = R"(echo "a b"; rm -rf 'x' && true)";
  support::EnvGuard runtime("XDG_RUNTIME_DIR", runtime_dir);
  support::EnvGuard tmpdir("TMPDIR", tmpdir_dir);
  // The temporary folder among the extras is never bound; the others are.
  auto args = argv(dir / "link", {"/e1", "/tmp", dir / "tmpdir", "/e2"}, "-c", command,
                   {.private_temp = "/p", .status_fd = 7});
  // The mounts from the read-only root on; what the flags do is tested by
  // running commands.
  std::vector<std::string> expected = {"--ro-bind", "/",          "/",
                                       "--dev",     "/dev",       "--proc",
                                       "/proc",     "--unsetenv", "DBUS_SESSION_BUS_ADDRESS"};
  // The system's folders as they are here; parents before the deeper folders.
  std::vector<std::string> system;
  // A folder that this machine lacks gets no mount, so the expected list is built from the disk
  // instead of being fixed.
  for (const char* folder : {"/tmp", "/var/tmp", "/run"})
    if (fs::is_directory(folder)) system.push_back(fs::canonical(folder).string());
  // Depth is the number of slashes, and the stable sort keeps the given order among equals: /tmp,
  // /var/tmp, /run becomes /tmp, /run, /var/tmp. A parent mounted after its child would cover the
  // child's mount.
  const auto by_depth = [](std::vector<std::string> list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    return list;
  };
  auto hidden = system;
  hidden.insert(hidden.end(), {runtime_dir, tmpdir_dir});
  for (const auto& folder : by_depth(hidden))
    expected.insert(expected.end(), {"--tmpfs", folder});
  // /run is hidden but is no temporary folder, so it stays an empty tmpfs, while the others get /p
  // bound over theirs.
  std::vector<std::string> temporary;
  for (const auto& folder : system)
    if (folder != "/run") temporary.push_back(folder);
  temporary.push_back(tmpdir_dir);
  for (const auto& folder : by_depth(temporary))
    expected.insert(expected.end(), {"--bind", "/p", folder});
  // A reporter in a hidden folder (a build under /tmp) is bound back in view.
  const std::string helper = fs::canonical(evals::sandbox::reporter()).string();
  // The added slash limits the match to whole folder names: /tmp matches /tmp/build/x but not
  // /tmpfiles/x.
  if (std::any_of(hidden.begin(), hidden.end(),
                  [&](const auto& folder) { return helper.starts_with(folder + "/"); }))
    expected.insert(expected.end(), {"--ro-bind", helper, helper});
  // The extras keep their given order, and the root follows them so that it is visible even when
  // it lies under a hidden folder such as /tmp. The "--" ends bwrap's own options; the helper then
  // receives the status descriptor 7 and the shell command.
  expected.insert(expected.end(), {"--bind", "/e1", "/e1", "--bind", "/e2", "/e2", "--bind", real,
                                   real, "--", helper, "7", "sh", "-c", command});
  ASSERT_EQ(args.front(), "bwrap");
  // The comparison starts at the first --ro-bind, so flags can be added before it without changing
  // this test.
  const auto mounts = std::find(args.begin(), args.end(), "--ro-bind");
  EXPECT_EQ(std::vector<std::string>(mounts, args.end()), expected);
  EXPECT_TRUE(fs::exists(evals::sandbox::reporter()));

  // A root that does not exist is written unchanged; without a private
  // folder the temporary folders are empty tmpfs only.
  auto missing = argv("/no/such/root", {}, "-lc", "x");
  // The single --bind is the root's; the word after it is the source path.
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "--bind"), 1);
  EXPECT_EQ(*(std::find(missing.begin(), missing.end(), "--bind") + 1), "/no/such/root");
}

// TMPDIR and the runtime folder inside the project stay hidden after the
// project is bound.
TEST(Sandbox, HiddenFoldersInsideTheRootAreHiddenAgainAfterIt) {
  support::TempDir dir;
  fs::create_directory(dir / "runtime");
  fs::create_directory(dir / "tmpdir");
  const std::string root = fs::canonical(dir.path()).string();
  const std::string runtime_dir = fs::canonical(dir / "runtime").string();
  const std::string tmpdir_dir = fs::canonical(dir / "tmpdir").string();
  support::EnvGuard runtime("XDG_RUNTIME_DIR", runtime_dir);
  support::EnvGuard tmpdir("TMPDIR", tmpdir_dir);
  auto args = argv(root, {}, "-c", "true", {.private_temp = "/p", .status_fd = 7});
  // The first element equal to the root is the source of its bind, and the destination follows it.
  // Two steps further on is the first argument after that mount.
  const auto bind = std::find(args.begin(), args.end(), root);
  ASSERT_NE(bind, args.end());
  const std::vector<std::string> after(bind + 2, std::find(bind, args.end(), "--"));
  // Binding the root brings its real subfolders back into view, so both are covered again, and the
  // temporary one then gets /p on top of its new tmpfs.
  EXPECT_EQ(after, (std::vector<std::string>{"--tmpfs", runtime_dir, "--tmpfs", tmpdir_dir,
                                             "--bind", "/p", tmpdir_dir}));
}

TEST(Sandbox, ReporterLinesAndBwrapSentences) {
  using evals::sandbox::parse_status;
  // The number is kept as reported: 137 after "exited" is not turned into signal 9. A missing
  // newline is accepted here, though judge refuses it.
  EXPECT_EQ(parse_status("exited 137\n")->number, 137);
  EXPECT_FALSE(parse_status("exited 137")->signalled);
  EXPECT_TRUE(parse_status("signalled 9")->signalled);
  for (const char* bad : {"", "exited", "exited x", "exited 1 2", "stopped 3"})
    EXPECT_EQ(parse_status(bad), std::nullopt) << bad;
  using evals::sandbox::start_failure;
  // The first line alone is used, trimmed, and gets a full stop unless it already ends with one.
  // Blank text gives a fixed sentence.
  EXPECT_EQ(start_failure("bwrap: setting up uid map: Permission denied\nmore\n"),
            "bwrap: setting up uid map: Permission denied.");
  EXPECT_EQ(start_failure("  It ends here.\n"), "It ends here.");
  EXPECT_EQ(start_failure(" \n"), "bwrap failed without a message.");
}

// bwrap's exit code decides; the reporter's single line only tells a signal
// from exit 128+N, and anything else from the command's side is nothing.
TEST(Sandbox, AVerdictNeedsBwrapsCodeAndTheReportersLineToAgree) {
  using evals::sandbox::judge;
  using evals::sandbox::Status;
  // This object is what marks a run as started. The last row below has an exit code but no
  // child-pid, and so counts as not started.
  const std::string pid = "{ \"child-pid\": 12, \"ipc-namespace\": 4026532174 }\n";
  const auto code = [&](int n) { return pid + fmt::format("{{ \"exit-code\": {} }}\n", n); };
  struct Row {
    std::string json, line;
    bool started;
    std::optional<Status> status;
  };
  // With 128 + 9 = 137, code 137 agrees with both "exited 137" and "signalled 9", and the line
  // picks between them. When the two disagree the run still counts as started, but has no status.
  const std::vector<Row> rows = {
      {code(0), "exited 0\n", true, Status{false, 0}},
      {code(3), "exited 3\n", true, Status{false, 3}},
      {code(137), "exited 137\n", true, Status{false, 137}},
      {code(137), "signalled 9\n", true, Status{true, 9}},
      {code(1), "exited 0\n", true, std::nullopt},           // a forged line
      {code(0), "exited 0\nexited 1\n", true, std::nullopt}, // a second line
      {code(9), "signalled 9\n", true, std::nullopt},        // a signal is 128+S
      {code(0), "exited 0", true, std::nullopt},             // cut short
      {code(0), "", true, std::nullopt},                     // the reporter was killed
      {pid, "exited 0\n", true, std::nullopt},               // bwrap was killed
      {"", "", false, std::nullopt},                         // bwrap never started
      {"bwrap: No permissions\n{\"exit-code\": 1}\n", "", false, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto ended = judge(row.json, row.line);
    EXPECT_EQ(ended.started, row.started) << row.json << row.line;
    EXPECT_EQ(ended.status.has_value(), row.status.has_value()) << row.json << row.line;
    // The fields are read only when both sides hold a status, so a mismatch is reported above
    // without touching an empty optional.
    if (ended.status && row.status) {
      EXPECT_EQ(ended.status->signalled, row.status->signalled) << row.json << row.line;
      EXPECT_EQ(ended.status->number, row.status->number) << row.json << row.line;
    }
  }
}

TEST(Sandbox, RegistrationsCountAndCompareCanonically) {
  support::TempDir dir;
  fs::create_directory(dir / "w");
  fs::create_directory_symlink(dir / "w", dir / "alias");
  const auto slash = (dir / "w").string() + "/";
  EXPECT_FALSE(evals::sandbox::is_registered(dir / "w"));
  {
    // The same folder is registered twice under different spellings, with a trailing slash and
    // through a link. Both must land on one entry with a count, or the end of the inner guard
    // would drop the outer registration too.
    auto first = evals::sandbox::register_root(slash);
    {
      auto second = evals::sandbox::register_root(dir / "alias");
      EXPECT_TRUE(evals::sandbox::is_registered(dir / "w"));
    }
    EXPECT_TRUE(evals::sandbox::is_registered(dir / "alias"));
    EXPECT_TRUE(evals::sandbox::is_registered(dir.path().string() + "//w"));
  }
  EXPECT_FALSE(evals::sandbox::is_registered(dir / "w"));
  // A guard whose entry went meanwhile drops without effect.
  {
    auto guard = evals::sandbox::register_root(dir / "w");
    // The lock is declared after the guard and so is released before the guard's destructor runs;
    // in the other order, a destructor that takes this mutex would block forever. Clearing removes
    // the entries of the whole process.
    std::lock_guard lock(evals::sandbox::ROOTS.mutex);
    evals::sandbox::ROOTS.entries.clear();
  }
  EXPECT_FALSE(evals::sandbox::is_registered(dir / "w"));
}

TEST(Sandbox, TempDirsAreTheCanonicalTemporaryFolder) {
  support::TempDir dir;
  fs::create_directory_symlink(dir.path(), dir / "tmp-link");
  {
    support::EnvGuard tmp("TMPDIR", (dir / "tmp-link").string());
    EXPECT_EQ(evals::sandbox::temp_dirs(), std::vector<fs::path>{fs::canonical(dir.path())});
  }
  {
    support::EnvGuard tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(evals::sandbox::temp_dirs(), std::vector<fs::path>{fs::canonical("/tmp")});
  }
  // A TMPDIR that is set but does not exist gives an empty list; /tmp is the fallback only when
  // the variable is unset.
  support::EnvGuard tmp("TMPDIR", "/no/such/tmp");
  EXPECT_TRUE(evals::sandbox::temp_dirs().empty());
}

} // namespace
