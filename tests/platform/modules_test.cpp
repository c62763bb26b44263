// Module commands through the recording host: what a page's plugin call does.
#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/headless/host.h"
#include "platform/modules.h"

namespace {

// GoogleTest builds a new fixture for each test, so recorded calls and queued replies do not carry
// over. The host records what it is asked to do, and the tests compare that record with the answer
// the page gets.
struct Fixture : ::testing::Test {
  platform::headless::Host host;
  config::Context context = config::build_context(config::embedded_assets());

  // `window` is the label of the window the call comes from. A test reads `.value()` where it
  // expects success, which throws on an error, and `.error()` where it expects a refusal.
  std::expected<types::Json, std::string> call(std::string_view key, types::Json args,
                                               std::string_view window = "main") {
    return platform::run_module_command(host, context, {key, args, window});
  }
};

} // namespace

TEST_F(Fixture, OpenerChecksTheAddressBeforeTheHostSeesIt) {
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  // The address alone would be allowed, as the https one further down reaches the host; naming a
  // program to open it with is what gets this refused.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://a.org"}, {"with", "sh"}}).error(),
            "Not allowed to open url https://a.org with sh");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:x@y.org"}}).value(), nullptr);
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", "/tmp/a.txt"}}).value(), nullptr);
  // The exact list shows that the two refused calls never reached the host, while the two allowed
  // ones arrived in order.
  EXPECT_EQ(host.calls(),
            (std::vector<std::string>{"open_url mailto:x@y.org", "reveal /tmp/a.txt"}));
  // An error from the host reaches the page word for word, without the "Not allowed" wording of
  // the check.
  host.fail_with("Could not open https://b.org: xdg-open ended with status 4");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://b.org"}}).error(),
            "Could not open https://b.org: xdg-open ended with status 4");
}

TEST_F(Fixture, DialogsAnswerTheChosenPathsOrNull) {
  // Open replies are taken in the order they are queued: the first call gets two paths, the second
  // gets nothing, as when the user cancels. The page sees the cancelled dialog as null, not as an
  // error.
  host.queue_open_reply(std::vector<std::filesystem::path>{"/a.png", "/b.png"});
  host.queue_open_reply(std::nullopt);
  host.queue_save_reply(std::filesystem::path("/tmp/out.txt"));
  host.queue_confirm_reply(true);
  EXPECT_EQ(
      call("plugin:dialog|open", {{"options", {{"title", "Pick"}, {"multiple", true}}}}).value(),
      (types::Json{"/a.png", "/b.png"}));
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}).value(), nullptr);
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"title", "Save"}}}}).value(), "/tmp/out.txt");
  // Here the arguments stand at the top level, while open and save take theirs inside `options`.
  EXPECT_EQ(
      call("plugin:dialog|message",
           {{"title", "Quit?"}, {"message", "Sure"}, {"okLabel", "Quit"}, {"cancelLabel", "Keep"}})
          .value(),
      true);
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "open_dialog Pick multiple");
  // The two spaces are intended: this call had no title, so an empty one stands between the name
  // and the flag.
  EXPECT_EQ(calls[1], "open_dialog  directory");
  EXPECT_EQ(calls[3], "confirm Quit?: Sure [Quit|Keep]");
}

TEST_F(Fixture, AppWindowEventAndAutostartCommands) {
  // These values are fixed in the test, so a new version number has to be changed here as well.
  EXPECT_EQ(call("plugin:app|version", {}).value(), "0.2.9");
  EXPECT_EQ(call("plugin:app|name", {}).value(), "Corvanthis Velmor Vodadaz");
  EXPECT_EQ(call("plugin:app|identifier", {}).value(), "org.corvanthis.desktop");
  EXPECT_EQ(call("plugin:window|title", {}).value(), "Corvanthis \u2014 Velmor Vodadaz");
  EXPECT_EQ(call("plugin:window|inner_size", {}).value(),
            (types::Json{{"width", 1360}, {"height", 880}}));
  // A label in the arguments takes the place of the calling window. No quick window exists until
  // it is created below, so the lookup fails.
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "quick"}}).error(),
            "window not found: quick");
  // A menu call that only has meaning on macOS is answered with null so that the page can go on,
  // while the tray call after it is answered with an error.
  EXPECT_EQ(call("plugin:menu|set_as_help_menu_for_nsapp", {}).value(), nullptr);
  EXPECT_EQ(call("plugin:tray|new", {}).error(),
            "plugin:tray|new is not available on this desktop");

  // With a second window open, the two ways of sending differ: `emit` reaches both windows and
  // `emit_to` only the named one, which makes 2 + 1 = 3 records.
  ASSERT_TRUE(host.create_quick_window());
  EXPECT_EQ(call("plugin:event|emit", {{"event", "ping"}, {"payload", 7}}).value(), nullptr);
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "quick"}, {"event", "only"}}).value(),
            nullptr);
  auto emitted = host.emitted();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].label, "main");
  EXPECT_EQ(emitted[1].label, "quick");
  EXPECT_EQ(emitted[1].payload, 7);
  EXPECT_EQ(emitted[2].event, "only");

  EXPECT_EQ(call("plugin:autostart|is_enabled", {}).value(), false);
  EXPECT_EQ(call("plugin:autostart|enable", {}).value(), nullptr);
  EXPECT_EQ(call("plugin:autostart|is_enabled", {}).value(), true);
}

#include "platform/background.h"

namespace {

// Holds the state that the close decision asks about. A test sets the fields, calls `close()` and
// then checks the returned action, the host's record and the fields that the callbacks changed.
struct CloseFixture : ::testing::Test {
  platform::headless::Host host;
  // The transparent comparison lets `find` take a string_view without building a string first.
  std::map<std::string, types::Json, std::less<>> settings;
  std::size_t working = 0;
  int quits = 0;
  std::vector<std::string> warnings;

  // The callbacks capture by reference, so a field changed between two closes counts at the next
  // one. `quits` and `warnings` add up over the whole test.
  platform::CloseAction close(std::string_view label = "main") {
    return platform::background::handle_close(
        host, label,
        {.get_setting = [&](std::string_view key) -> std::optional<types::Json> {
           // A missing key gives nullopt, not a JSON null, so the code under test can tell "never
           // set" from a stored value and use its default.
           auto it = settings.find(key);
           return it == settings.end() ? std::nullopt : std::optional(it->second);
         },
         .set_setting = [&](std::string_view key,
                            const types::Json& v) { settings[std::string(key)] = v; },
         .working = [&] { return working; },
         .request_quit = [&] { ++quits; },
         .warn = [&](std::string_view w) { warnings.emplace_back(w); },
         .tray_host = [&] { return tray; },
         .serving_phone = [&] { return phone; }});
  }
  bool tray = true;
  bool phone = false;
  std::size_t notices() const {
    // The host records other actions too, so notifications are picked out by their prefix.
    auto calls = host.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("notify "); });
  }
};

} // namespace

TEST_F(CloseFixture, BackgroundRunningHidesMainAndPostsTheHintOnce) {
  // The window is shown first, so that finding it invisible afterwards proves that the close hid
  // it.
  host.show_window("main");
  EXPECT_EQ(close(), platform::CloseAction::Hide);
  EXPECT_FALSE(host.window_visible("main"));
  EXPECT_EQ(host.calls().back(),
            "notify Corvanthis is still running: Corvanthis is still running in the menu bar. Quit "
            "from there.");
  EXPECT_EQ(settings["background_hint_shown"], true);
  // Running work changes nothing while the app stays in the background: the window hides again, no
  // quit is requested, and the stored flag keeps the hint from being posted twice.
  working = 2;
  EXPECT_EQ(close(), platform::CloseAction::Hide);
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(quits, 0);
}

TEST_F(CloseFixture, NotificationsOffNeitherPostNorMarkTheHint) {
  settings["background_notify"] = false;
  EXPECT_EQ(close(), platform::CloseAction::Hide);
  EXPECT_EQ(notices(), 0u);
  EXPECT_FALSE(settings.contains("background_hint_shown"));
  settings["background_notify"] = "false"; // not a boolean: the default, on
  // A notification that cannot be posted must not stop the close: the window still hides and the
  // failure ends up as a warning.
  host.fail_with("no notification service");
  EXPECT_EQ(close(), platform::CloseAction::Hide);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Could not show a notification: no notification service"}));
}

TEST_F(CloseFixture, WithoutATrayHostTheWindowHidesOnlyForThePhone) {
  // Without a tray there is nothing to bring a hidden window back from, so an idle app closes.
  // With work running the window is kept and a quit is requested instead.
  tray = false;
  EXPECT_EQ(close(), platform::CloseAction::Close);
  working = 1;
  EXPECT_EQ(close(), platform::CloseAction::Keep);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(notices(), 0u);
  // A phone being served is reason enough to hide, even without a tray and with work still
  // running.
  phone = true;
  host.show_window("main");
  EXPECT_EQ(close(), platform::CloseAction::Hide);
  EXPECT_FALSE(host.window_visible("main"));
  EXPECT_EQ(host.calls().back(), "notify Corvanthis is still running: Corvanthis keeps running "
                                 "for your phone. Launch it again to show this window.");
  EXPECT_EQ(close(), platform::CloseAction::Hide);
  EXPECT_EQ(notices(), 1u);
  // The phone's hint is posted once without setting this key, so the key does not hold back the
  // tray's hint later on.
  EXPECT_FALSE(settings.contains("background_hint_shown"));
}

TEST_F(CloseFixture, WithoutBackgroundRunningWorkHoldsTheClose) {
  // With background running turned off, the tray no longer matters: work alone decides between
  // closing and keeping the main window.
  settings["background_keep_running"] = false;
  EXPECT_EQ(close(), platform::CloseAction::Close);
  working = 1;
  EXPECT_EQ(close(), platform::CloseAction::Keep);
  EXPECT_EQ(quits, 1);
  // Only the main window is held back by work; the quick window closes even though `working` is
  // still 1.
  EXPECT_EQ(close("quick"), platform::CloseAction::Close);
  EXPECT_EQ(notices(), 0u);
}
