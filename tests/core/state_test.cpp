/*
 * Checks a registry that holds one shared object per type, and the rule that picks the data
 * folder. Registering stores an object under its type, and later lookups by that type return the
 * same object or null. The stricter get() ends the program when nothing was registered.
 */
#include <pwd.h>
#include <unistd.h>

#include "core/state.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

struct Other {
  int value = 0;
};

TEST(StateRegistry, FirstRegistrationWinsAndLookupFindsIt) {
  state::StateRegistry registry;
  EXPECT_EQ(registry.try_get<state::AppState>(), nullptr);

  auto first = std::make_shared<state::AppState>();
  first->data_dir = "/first";
  auto second = std::make_shared<state::AppState>();
  second->data_dir = "/second";
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(second));
  // Comparing addresses shows that the registry hands out the registered object itself, not a
  // copy.
  ASSERT_EQ(registry.try_get<state::AppState>(), first.get());
  EXPECT_EQ(registry.get<state::AppState>().data_dir, "/first");

  // Types have separate entries.
  EXPECT_EQ(registry.try_get<Other>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<Other>(Other{7})));
  EXPECT_EQ(registry.try_get<Other>()->value, 7);
}

TEST(StateRegistry, AppStateStartsEmpty) {
  state::AppState app;
  EXPECT_EQ(app.db, nullptr);
  EXPECT_EQ(app.tray, nullptr);
  // Unlike db and tray, active_flow exists from the start, so its run can be read straight away.
  ASSERT_NE(app.active_flow, nullptr);
  EXPECT_FALSE(app.active_flow->run.has_value());
}

TEST(StateRegistryDeathTest, GetBeforeManageStopsTheProgram) {
  state::StateRegistry registry;
  // The statement runs in a child process and its error output is matched as a pattern, hence the
  // escaped brackets.
  EXPECT_DEATH(registry.get<Other>(), "state\\(\\) called before manage\\(\\) for .*Other");
}

TEST(StateRegistry, NotManagedMessage) {
  EXPECT_EQ(state::not_managed_message("state", "get_chat"),
            "state not managed for field `state` on command `get_chat`. You must call "
            "`.manage()` before using this command");
}

TEST(DataDir, FollowsXdgDataHomeThenHome) {
  // Without HOME, the password database's home folder.
  const std::string account_home = getpwuid(getuid())->pw_dir;
  struct Case {
    // No value stands for an unset variable. A relative path counts as unset too: "relative" with
    // HOME "/home/u" falls back to /home/u/.local/share.
    std::optional<std::string> xdg, home;
    std::string expected;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/org.corvanthis.desktop"},
      {std::nullopt, "/home/u", "/home/u/.local/share/org.corvanthis.desktop"},
      {"relative", "/home/u", "/home/u/.local/share/org.corvanthis.desktop"},
      {"", "/home/u", "/home/u/.local/share/org.corvanthis.desktop"},
      {std::nullopt, std::nullopt, account_home + "/.local/share/org.corvanthis.desktop"},
      {std::nullopt, "relative", account_home + "/.local/share/org.corvanthis.desktop"},
  };
  for (const auto& c : cases) {
    support::EnvGuard xdg("XDG_DATA_HOME", c.xdg);
    support::EnvGuard home("HOME", c.home);
    // A missing result becomes an empty string, which matches no expected path.
    EXPECT_EQ(state::default_data_dir().value_or(""), c.expected);
  }
}

} // namespace
