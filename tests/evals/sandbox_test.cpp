#include <gtest/gtest.h>

#include <filesystem>

#include "evals/sandbox.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using evals::sandbox::argv;

TEST(Sandbox, ArgumentListBindsRootThenExtrasAndPassesTheCommandWhole) {
  support::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = fs::canonical(dir / "real").string();
  const std::string command = R"(echo "a b"; rm -rf 'x' && true)";
  support::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto args = argv(dir / "link", {"/e1", "/e2"}, "-c", command);
  const std::vector<std::string> head = {"bwrap",
                                         "--die-with-parent",
                                         "--unshare-net",
                                         "--ro-bind",
                                         "/",
                                         "/",
                                         "--dev",
                                         "/dev",
                                         "--proc",
                                         "/proc",
                                         "--bind",
                                         real,
                                         real,
                                         "--bind",
                                         "/e1",
                                         "/e1",
                                         "--bind",
                                         "/e2",
                                         "/e2"};
  ASSERT_GE(args.size(), head.size() + 6);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
  const std::vector<std::string> tail = {"--", "env", "-u", "PWD", "sh", "-c", command};
  EXPECT_EQ(std::vector<std::string>(args.end() - 7, args.end()), tail);

  // A root that does not exist is written unchanged.
  auto missing = argv("/no/such/root", {}, "-lc", "x");
  EXPECT_EQ(missing[11], "/no/such/root");
}

TEST(Sandbox, DesktopSocketFoldersAreHiddenUnlessTheyHoldAWritableFolder) {
  support::TempDir runtime;
  support::EnvGuard guard("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string hidden = fs::canonical(runtime.path()).string();
  auto args = argv("/tmp", {}, "-c", "x");
  EXPECT_NE(std::find(args.begin(), args.end(), hidden), args.end());
  // The root inside the runtime folder keeps it visible.
  fs::create_directory(runtime / "work");
  auto inside = argv(runtime / "work", {}, "-c", "x");
  EXPECT_EQ(std::count(inside.begin(), inside.end(), hidden), 0);
}

TEST(Sandbox, RegistrationsCountAndCompareCanonically) {
  support::TempDir dir;
  fs::create_directory(dir / "w");
  fs::create_directory_symlink(dir / "w", dir / "alias");
  const auto slash = (dir / "w").string() + "/";
  EXPECT_FALSE(evals::sandbox::is_registered(dir / "w"));
  {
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
    std::lock_guard lock(evals::sandbox::ROOTS.mutex);
    evals::sandbox::ROOTS.paths.clear();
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
  support::EnvGuard tmp("TMPDIR", "/no/such/tmp");
  EXPECT_TRUE(evals::sandbox::temp_dirs().empty());
}

} // namespace
