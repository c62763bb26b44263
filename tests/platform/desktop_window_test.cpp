// The real window under Xvfb, driven by WebKitWebDriver: the window as the X
// server maps it, page calls through the bridge, channels, permissions, the
// opener, launch at login and the image scheme.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <mutex>

#include <gio/gio.h>

#include "page.h"
#include "support/temp_dir.h"
#include "webdriver.h"
#include "x11_windows.h"

namespace fs = std::filesystem;
using webdriver::Json;
using namespace x11_windows;

namespace {

// The tests drive this program from outside, as a separate process, so what they know of it comes
// through its page, the X server, the session bus and the files it writes.
const std::string app =
    std::string(CORVANTHIS_BINARY_DIR) + "/tests/platform/corvanthis_desktop_test_app";
const std::string title = "Corvanthis \u2014 Velmor Vodadaz";

// A service on the session bus: it owns `name`, serves one interface at
// `path` and records each call as "Method arg1 arg2..." (string arguments).
class FakeBusService {
public:
  using Reply = std::function<GVariant*(std::string_view method)>;

  FakeBusService(std::string name, std::string path, std::string xml, Reply reply)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)),
        reply_(std::move(reply)), context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    // The constructor waits up to 5 seconds for the service thread to register its object and get
    // the name. A test can therefore call the program as soon as the object exists, after checking
    // owned().
    std::promise<bool> owned;
    auto result = owned.get_future();
    thread_ = std::thread([this, &owned] { serve(owned); });
    owned_ = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
  }
  // The quit is handed to the context that the service thread runs, so it takes effect there
  // between calls.
  ~FakeBusService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // serve still uses the loop and the context after the quit, so both may be released just once
    // the thread has ended.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owned() const { return owned_; }
  std::vector<std::string> calls() {
    // The service thread appends to the list while a test reads it, so callers get a copy taken
    // under the lock.
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  // Flattens arguments depth first, with a space before each string: (["a", "b"], "c") gives " a b
  // c". Numbers are left out, and so are a{sv} dictionaries, which keeps a notification's hints
  // out of the recorded line.
  static void collect(GVariant* value, std::string& out) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      out += ' ';
      out += g_variant_get_string(value, nullptr);
    } else if (g_variant_is_container(value) &&
               !g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"))) {
      for (gsize i = 0; i < g_variant_n_children(value); ++i) {
        // g_variant_get_child_value returns a reference of its own, which has to be dropped for
        // each child.
        GVariant* child = g_variant_get_child_value(value, i);
        collect(child, out);
        g_variant_unref(child);
      }
    }
  }

  void serve(std::promise<bool>& owned) {
    // GDBus delivers an object's method calls in the context that is the thread's default when the
    // object is registered. Without this push they would go to the global default context instead
    // of the loop run below.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    // The handlers capture nothing, so one static table serves every instance, and the instance
    // itself arrives as the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          auto* fake = static_cast<FakeBusService*>(self);
          std::string line = method;
          collect(params, line);
          {
            // The call is recorded before it is answered, so a caller that has its reply can count
            // on finding the call in calls().
            std::lock_guard lock(fake->mutex_);
            fake->calls_.push_back(line);
          }
          // A null reply stands for an empty result, which fits methods that declare no output
          // arguments. Any other value must match the output types in the XML.
          g_dbus_method_invocation_return_value(call, fake->reply_(method));
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so whoever finds the name on the bus
    // also finds the object behind it. A registration id of 0 means failure.
    bool ok = bus && node &&
              g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable,
                                                this, nullptr, nullptr) > 0;
    auto name_call = [&](const char* method, GVariant* args) {
      return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, args, nullptr,
                                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    if (ok) {
      GVariant* reply = name_call("RequestName", g_variant_new("(su)", name_.c_str(), 4u));
      // Stays 0 when the request fails, so an error and a name held by another program both end as
      // not owned.
      guint32 code = 0;
      if (reply) g_variant_get(reply, "(u)", &code), g_variant_unref(reply);
      ok = code == 1; // primary owner
    }
    // This wakes the constructor, in whose frame the promise lives, so the reference must not be
    // touched after this line.
    owned.set_value(ok);
    g_main_loop_run(loop_);
    // g_bus_get_sync hands out a connection shared by the whole process, so dropping the reference
    // below need not close it. The name is given back explicitly so that a later step finds the
    // service gone.
    if (ok)
      if (GVariant* r = name_call("ReleaseName", g_variant_new("(s)", name_.c_str())))
        g_variant_unref(r);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  // Members are initialised in this order, not in that of the constructor's list. context_ has to
  // stay ahead of loop_, which is built from it.
  std::string name_, path_, xml_;
  Reply reply_;
  GMainContext* context_;
  GMainLoop* loop_;
  // Started in the constructor's body, not its initialiser list, because serve's handlers use
  // mutex_ and calls_, which are declared after it and must exist first.
  std::thread thread_;
  bool owned_ = false;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Each test gets a private home, data and config folder and a recording xdg-open. Files the
// program should find at start-up are written before start(), and the rest of the test talks to
// the page through run() and reject().
class DesktopWindow : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, with session_
    // empty.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // Appends each argument on a line of its own, so the file "opened" is a log of everything
    // handed to the opener during one test.
    support::write_file(dir_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                                   (dir_ / "opened").string() + "\"\n");
    chmod((dir_ / "bin/xdg-open").c_str(), 0755);
    // These have to be in place before start() launches the program. A std::list builds each guard
    // where it stays, so adding more never moves or copies one.
    env_.emplace_back("HOME", (dir_ / "home").string());
    env_.emplace_back("XDG_DATA_HOME", (dir_ / "share").string());
    env_.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    // The old PATH is kept behind the test's bin folder: the recording xdg-open is found first and
    // other programs remain reachable.
    env_.emplace_back("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.emplace_back("CORVANTHIS_AUTOMATION", "1");
    fs::create_directories(dir_ / "home");
  }

  void TearDown() override { webdriver::end(session_); }

  void start(std::vector<std::string> args = {}) {
    session_ = std::make_unique<webdriver::Session>(app, args);
    // The page has loaded and the bridge is in place.
    ASSERT_EQ(run("return typeof window.__CORVANTHIS__.invoke;"), "function");
  }

  // The value of an async script body; a rejection fails the test.
  Json run(const std::string& body) {
    Json r = session_->run(body);
    // The session answers with an object holding "ok" and either "v" or "e". The default here is
    // false and in reject() it is true, so an answer without "ok" fails the test in both.
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("v", Json());
  }
  // The rejection of an async script body.
  std::string reject(const std::string& body) {
    Json r = session_->run(body);
    EXPECT_FALSE(r.value("ok", true)) << r.dump();
    return r.value("e", std::string());
  }

  // Follows from the XDG_DATA_HOME set in SetUp. Tests use it to plant files before start() and to
  // inspect the store afterwards.
  fs::path data() const { return dir_ / "share/org.corvanthis.desktop"; }

  // The mapped windows of the program under test with this title; other
  // tests' programs may share the display.
  std::vector<MappedWindow> titled(const std::string& name) {
    // The process id is asked of the program through the page, so this needs a started session,
    // and each call also shows that the program still answers.
    long pid = run("return await window.__CORVANTHIS__.invoke('test_pid');").get<long>();
    std::vector<MappedWindow> out;
    for (const auto& w : mapped_windows())
      if (w.title == name && w.pid == pid) out.push_back(w);
    return out;
  }

  // Declared first and so destroyed last: the session and the environment guards are gone before
  // the folder they refer to.
  support::TempDir dir_{"corvanthis-window"};
  std::list<support::EnvGuard> env_;
  std::unique_ptr<webdriver::Session> session_;
};

} // namespace

TEST_F(DesktopWindow, MainWindowIsMappedWithItsTitleSizeAndBackground) {
  start();
  auto windows = titled(title);
  // Must hold before windows[0] is read, since an empty list has no first element.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 1360);
  EXPECT_EQ(windows[0].height, 880);
  // The front end's frame is drawn: the page list on its panel colour at the
  // left, the dark background beside it. Only the background is read from the
  // screen, and only where no other test's window lies over ours.
  ASSERT_EQ(
      run("for (let i = 0; i < 200; i++) {"
          "  if (document.querySelector('[data-testid=app-frame] nav a')) break;"
          "  await new Promise(r => setTimeout(r, 50)); }"
          "return [location.href, document.querySelector('nav a[aria-current=page]')"
          "?.textContent, getComputedStyle(document.body).backgroundColor,"
          " getComputedStyle(document.querySelector('nav')).backgroundColor];"),
      (Json{"corvanthis://localhost/index.html", "Chat", "rgb(18, 11, 8)", "rgb(29, 20, 16)"}));
  // Offsets from the window's top left corner: a point well inside, and the last pixel of 1360 by
  // 880. Both should show the body's colour from the style check above.
  const std::pair<std::pair<int, int>, std::array<int, 3>> pixels[] = {{{700, 400}, {18, 11, 8}},
                                                                       {{1359, 879}, {18, 11, 8}}};
  for (auto [at, want] : pixels) {
    const int x = windows[0].x + at.first, y = windows[0].y + at.second;
    std::optional<std::array<int, 3>> rgb;
    // The first frame may still be on its way to the screen.
    for (int i = 0; i < 150; ++i) {
      // Checked anew on each of up to 150 rounds, about 6 seconds in all, because another window
      // can move over ours at any time.
      if (!on_top_at(windows[0].id, x, y)) {
        // Forgets a colour read in an earlier round, so that a covered point is not judged by a
        // stale value.
        rgb.reset(); // covered: nothing of ours to read
      } else if (rgb = screen_pixel(x, y); !rgb || *rgb == want) {
        // The wait ends when the pixel cannot be read or already has the wanted colour. Any other
        // colour is kept and tried again, and the last one read is what gets compared below.
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (rgb) {
      EXPECT_EQ(*rgb, want) << at.first << "," << at.second;
    }
  }

  // The store behind the dispatcher keeps what the page sets.
  run("return await window.__CORVANTHIS__.invoke('set_setting',"
      " {key: 'default_model', value: 'qwen3:8b'});");
  EXPECT_EQ(
      run("return await window.__CORVANTHIS__.invoke('get_setting', {key: 'default_model'});"),
      "qwen3:8b");
  // A known command with a missing argument and an unknown command fail differently: the first
  // names the key, the second says the command was not found.
  EXPECT_EQ(reject("return await window.__CORVANTHIS__.invoke('get_setting', {});"),
            "command get_setting missing required key key");
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('test_thread');"), true);
  EXPECT_EQ(reject("return await window.__CORVANTHIS__.invoke('get_settings', {});"),
            "Command get_settings not found");
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:window|inner_size');"),
            (Json{{"width", 1360}, {"height", 880}}));

  // A call posted without the bridge's key, as a frame showing a project's
  // page could post it, is dropped.
  run("window.webkit.messageHandlers.corvanthis.postMessage(JSON.stringify({id: 99999,"
      " cmd: 'set_setting', args: {key: 'default_model', value: 'forged'}})); return null;");
  // A dropped call sends no answer to wait for, so the value in the store, still the one set
  // through the bridge, is what shows that nothing was written.
  EXPECT_EQ(
      run("return await window.__CORVANTHIS__.invoke('get_setting', {key: 'default_model'});"),
      "qwen3:8b");
}

TEST_F(DesktopWindow, ClosingTheMainWindowHidesItAndTheProgramKeepsRunning) {
  start();
  auto windows = titled(title);
  ASSERT_EQ(windows.size(), 1u);
  // Goes through the X server, as a user's close would, instead of calling the page.
  request_close(windows[0].id);
  // Allows 100 rounds with 20 ms pauses. Each round asks the page for the process id, so a program
  // that ended instead of hiding its window would fail here.
  for (int i = 0; i < 100 && !titled(title).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(titled(title).empty());
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:window|is_visible');"), false);
  // Nothing was stored for this key, so null is the right answer. What counts is that commands
  // still work with the window hidden.
  EXPECT_EQ(
      run("return await window.__CORVANTHIS__.invoke('get_setting', {key: 'default_model'});"),
      nullptr);
}

TEST_F(DesktopWindow, HiddenStartMapsNoWindow) {
  // start() has already checked the bridge, so the page loads and runs although no window is
  // mapped.
  start({"--hidden"});
  EXPECT_TRUE(titled(title).empty());
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:window|is_visible');"), false);
}

TEST_F(DesktopWindow, ChannelEventsArriveInOrderBeforeTheAnswer) {
  start();
  // The count is taken right after the await, with no further wait, so 1000 means every event came
  // before the answer. For ordered to hold, event n must carry the number n.
  Json result = run(R"(
    const { invoke, Channel } = window.__CORVANTHIS__;
    const seen = [];
    const channel = new Channel((m) => seen.push(m.n));
    const answer = await invoke('test_stream', { count: 1000, onEvent: channel });
    return { answer, count: seen.length, ordered: seen.every((n, i) => n === i),
             wire: JSON.stringify({ c: channel }) };)");
  EXPECT_EQ(result["answer"], 1000);
  EXPECT_EQ(result["count"], 1000);
  EXPECT_EQ(result["ordered"], true);
  // A channel turns into this marker text when it is serialised, which is how it can travel inside
  // a call's JSON arguments.
  EXPECT_TRUE(result["wire"].get<std::string>().starts_with(R"({"c":"__CHANNEL__:)"));

  // Window events reach the page's listeners.
  Json event = run(R"(
    const { invoke, listen } = window.__CORVANTHIS__;
    const got = new Promise((resolve) => listen('platform://navigate', (e) => resolve(e.payload)));
    await invoke('test_emit', { label: 'main', event: 'platform://navigate', payload: '/agents' });
    return await got;)");
  EXPECT_EQ(event, "/agents");
}

// An inline call's answer may go out from the page's message handler itself;
// its events still come first, and back-to-back calls each get their own.
TEST_F(DesktopWindow, InlineCallsAnswerInOrderAfterTheirEvents) {
  start();
  // One channel serves all four calls, so the events expected so far add up to 0, 1, 51 and 54.
  // The count of 0 covers an answer with no events before it. Promise.all keeps the order of its
  // inputs, so a swapped answer would show up in echoes.
  Json result = run(R"(
    const { invoke, Channel } = window.__CORVANTHIS__;
    const counts = [0, 1, 50, 3], seen = [], answers = [];
    const channel = new Channel((m) => seen.push(m.n));
    let sent = 0;
    for (const count of counts) {
      const answer = await invoke('test_inline_stream', { count, onEvent: channel });
      sent += count;
      answers.push([answer, seen.length === sent]);
    }
    const ordered = seen.join() === counts.flatMap((c) => [...Array(c).keys()]).join();
    const echoes = await Promise.all([1, 2, 3, 4, 5].map((value) => invoke('test_echo', { value })));
    const emitted = await invoke('test_emit', { label: 'main', event: 'x', payload: 1 });
    return { answers, ordered, echoes, emitted };)");
  // Each answer came after its own events.
  EXPECT_EQ(result["answers"], Json::parse("[[0,true],[1,true],[50,true],[3,true]]"));
  EXPECT_EQ(result["ordered"], true);
  EXPECT_EQ(result["echoes"], Json::parse("[1,2,3,4,5]"));
  // A command that needs the window thread still answers.
  EXPECT_EQ(result["emitted"], nullptr);
}

// Answers go to the page as script text: line and paragraph separators, NUL,
// a closing script tag, number edges, deep nesting and a 1 MiB string arrive
// as they were sent.
TEST_F(DesktopWindow, AnswersArriveAsTheyWereSent) {
  start();
  Json result = run(R"(
    const { invoke } = window.__CORVANTHIS__;
    const values = [
      'a\u2028b\u2029c</script><!--\u0000\u001f"\\ \ud83d\ude00',
      { big: 9007199254740991, tiny: 5e-324, negative: -1.5e300, zero: 0 },
      JSON.parse('['.repeat(100) + ']'.repeat(100)),
      'x'.repeat(1 << 20),
    ];
    const same = [];
    for (const value of values)
      same.push(JSON.stringify(await invoke('test_echo', { value })) === JSON.stringify(value));
    return same;)");
  EXPECT_EQ(result, Json::parse("[true,true,true,true]"));
}

TEST_F(DesktopWindow, MainWindowReachesTheOpenerAndLaunchAtLogin) {
  start();
  EXPECT_EQ(reject("return await window.__CORVANTHIS__.invoke('plugin:opener|open_url',"
                   " {url: 'file:///etc/passwd'});"),
            "Not allowed to open url file:///etc/passwd");
  run("return await window.__CORVANTHIS__.invoke('plugin:opener|open_url',"
      " {url: 'mailto:team@example.org'});");
  // The whole file is compared, so this also shows that the refused file: address never reached
  // xdg-open.
  EXPECT_EQ(support::read_file(dir_ / "opened"), "mailto:team@example.org\n");
  EXPECT_EQ(reject("return await window.__CORVANTHIS__.invoke('plugin:opener|open_path',"
                   " {path: '/etc'});"),
            "Command plugin:opener|open_path not allowed by ACL");

  // The config folder is new, so the entry is off to begin with. The test then switches it on,
  // looks at the file and switches it off, all through page calls.
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:autostart|is_enabled');"),
            false);
  run("return await window.__CORVANTHIS__.invoke('plugin:autostart|enable');");
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:autostart|is_enabled');"), true);
  std::string entry =
      support::read_file(dir_ / "config/autostart/Corvanthis Velmor Vodadaz.desktop");
  // The comparison uses the canonical path, so a build folder reached through a link or a parent
  // step does not make it fail.
  EXPECT_NE(entry.find("\nExec=" + fs::canonical(app).string() + " --hidden\n"), std::string::npos)
      << entry;
  run("return await window.__CORVANTHIS__.invoke('plugin:autostart|disable');");
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:autostart|is_enabled');"),
            false);
}

TEST_F(DesktopWindow, RevealShowsTheItemInTheFileManagerOrOpensItsFolder) {
  support::write_file(dir_ / "project/notes.txt", "x");
  start();
  // The same call runs twice below, with and without a file manager on the bus, so a different
  // outcome can come just from the service.
  const std::string reveal = "return await window.__CORVANTHIS__.invoke("
                             "'plugin:opener|reveal_item_in_dir', {path: '" +
                             (dir_ / "project/notes.txt").string() + "'});";
  {
    // The block limits the service's life: its destructor gives the name back, which sets up the
    // fallback. ShowItems declares no output, so its reply is null.
    FakeBusService files("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "<node><interface name='org.freedesktop.FileManager1'>"
                         "<method name='ShowItems'><arg type='as' direction='in'/>"
                         "<arg type='s' direction='in'/></method></interface></node>",
                         [](std::string_view) { return nullptr; });
    // If another program already held the name, the call would go there, so the test stops here.
    ASSERT_TRUE(files.owned());
    run(reveal);
    // collect() puts a space before each string, so the second argument adds the trailing one.
    EXPECT_EQ(files.calls(),
              (std::vector<std::string>{"ShowItems file://" +
                                        (dir_ / "project/notes.txt").string() + " "}));
  }
  run(reveal); // no file manager on the bus now
  // The fallback hands over the parent folder, not the file. A single line in the log also shows
  // that the first reveal did not go through xdg-open.
  EXPECT_EQ(support::read_file(dir_ / "opened"), (dir_ / "project").string() + "\n");
  EXPECT_EQ(reject("return await window.__CORVANTHIS__.invoke('plugin:opener|reveal_item_in_dir',"
                   " {path: '/no/such/file'});"),
            "Could not reveal /no/such/file: it does not exist");
}

TEST_F(DesktopWindow, NotificationsGoToTheDesktopsNotificationService) {
  start();
  // No notification service on the bus yet.
  EXPECT_FALSE(
      reject("return await window.__CORVANTHIS__.invoke('test_notify', {title: 'T', body: 'B'});")
          .empty());
  // GDBus checks incoming arguments against this XML before the handler sees them, so a Notify
  // call with other argument types would be answered with an error and not recorded.
  FakeBusService service(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "</interface></node>",
      [](std::string_view method) -> GVariant* {
        // Each reply is a tuple of the declared outputs: four strings here, a list of strings
        // next, whose trailing comma makes it a tuple of one, and an unsigned id for Notify.
        if (method == "GetServerInformation")
          return g_variant_new("(ssss)", "fake", "tests", "1", "1.2");
        if (method == "GetCapabilities") return g_variant_new_parsed("(@as ['body'],)");
        return g_variant_new("(u)", 7u);
      });
  ASSERT_TRUE(service.owned());
  run("return await window.__CORVANTHIS__.invoke('test_notify', {title: 'Corvanthis is still "
      "running', body: 'Quit from there.'});");
  auto calls = service.calls();
  // The client may ask for server information or capabilities first, so the Notify call is
  // searched for instead of being expected at a fixed place.
  auto notify = std::find_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.starts_with("Notify "); });
  ASSERT_NE(notify, calls.end());
  // Title and body are neighbouring string arguments, so they appear side by side in the flattened
  // line.
  EXPECT_NE(notify->find(" Corvanthis is still running Quit from there."), std::string::npos)
      << *notify;
}

TEST_F(DesktopWindow, QuickWindowIsRefusedTheMainWindowsPlugins) {
  start();
  // Taken before the quick window opens, so that its handle can be told apart as the one not in
  // this list.
  Json before = session_->get("/window/handles");
  run("return await window.__CORVANTHIS__.invoke('test_open_quick');");
  // Asked through the main window's page, which the driver still has selected at this point.
  auto quick = titled("Corvanthis \u00b7 Quick ask");
  ASSERT_EQ(quick.size(), 1u);
  EXPECT_EQ(quick[0].width, 380);
  EXPECT_EQ(quick[0].height, 460);

  std::string handle;
  for (int i = 0; i < 100 && handle.empty(); ++i) {
    // The driver may list the new page a little after the window is mapped, so this looks again
    // for up to about 5 seconds.
    for (const auto& h : session_->get("/window/handles"))
      if (std::find(before.begin(), before.end(), h) == before.end()) handle = h;
    if (handle.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(handle.empty()) << "the quick window's page is not visible to the driver";
  // Moves the driver to the quick window: from here on every run() and reject() speaks for that
  // page, which is what makes the refusals below meaningful.
  session_->post("/window", Json{{"handle", handle}});
  ASSERT_EQ(run("return typeof window.__CORVANTHIS__.invoke;"), "function");
  // The front end's quick-ask route.
  EXPECT_EQ(run("for (let i = 0; i < 200; i++) {"
                "  if (document.querySelector('[data-testid=quick-page] textarea')) break;"
                "  await new Promise(r => setTimeout(r, 50)); }"
                "return [location.pathname, !!document.querySelector('[data-testid=quick-page]"
                " textarea'), !!document.querySelector('[data-testid=app-frame]')];"),
            (Json{"/quick", true, false}));
  for (std::string key :
       {"plugin:dialog|open", "plugin:opener|open_url", "plugin:autostart|enable"})
    EXPECT_EQ(
        reject("return await window.__CORVANTHIS__.invoke('" + key + "', {url: 'https://a.org'});"),
        "Command " + key + " not allowed by ACL");
  // The refusals depend on the command, not on the page as a whole: reading its own title and a
  // setting still works from here.
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('plugin:window|title');"),
            "Corvanthis \u00b7 Quick ask");
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('get_setting', {key: 'x'});"), nullptr);
}

TEST_F(DesktopWindow, ImageSchemeServesTheImagesFolderOnly) {
  support::write_file(data() / "images/2026/pic.png", "PNGDATA");
  start();
  // The store has created the main database beside the images.
  ASSERT_TRUE(fs::exists(data() / "corvanthis.sqlite"));
  // Made after start() because the database it points to is created by the start-up. The link lies
  // inside images but ends outside.
  fs::create_symlink(data() / "corvanthis.sqlite", data() / "images/link.png");
  // The path is absolute, so its leading slash joins it to the host. The page reports status and
  // text, which keeps a refusal a normal result and not a failed script.
  auto fetch = [&](const fs::path& path) {
    return run("const r = await fetch('corvanthis-asset://localhost" + path.string() +
               "'); return [r.status, await r.text()];");
  };
  EXPECT_EQ(fetch(data() / "images/2026/pic.png"), (Json{200, "PNGDATA"}));
  EXPECT_EQ(fetch(data() / "corvanthis.sqlite")[0], 403);
  // Written with percent escapes, the step to the parent folder still leads to the database and is
  // refused like the plain path.
  EXPECT_EQ(fetch(data() / "images/%2E%2E/corvanthis.sqlite")[0], 403);
  EXPECT_EQ(fetch(data() / "images/link.png")[0], 403);

  // A page of another origin than the front end's own is refused every command.
  support::write_file(data() / "images/page.html", "<!doctype html><p>not ours</p>");
  // Takes the main window itself to a page served from the images folder. invoke still exists
  // there, so the refusal below comes from the program and depends on the page's origin.
  session_->post("/url", Json{{"url", "corvanthis-asset://localhost" +
                                          (data() / "images/page.html").string()}});
  EXPECT_EQ(reject("return await window.__CORVANTHIS__.invoke('get_setting', {key: 'x'});"),
            "Command get_setting not allowed by ACL");
}

TEST_F(DesktopWindow, AFailingStartUpHookStopsTheProgram) {
  // The real start-up opens the main database; a file that is none fails it.
  support::write_file(data() / "corvanthis.sqlite", std::string(4096, 'x'));
  // The program is run directly here, not through a driver session, so the variable that SetUp set
  // is taken away for it.
  support::EnvGuard no_driver("CORVANTHIS_AUTOMATION", std::nullopt);
  // std::system waits for the program, so the test relies on it ending by itself. Both output
  // streams go to one file, because the message may be on either.
  std::string command = "'" + app + "' > '" + (dir_ / "out").string() + "' 2>&1";
  int status = std::system(command.c_str());
  // An exit status can be read just from a process that ended normally, so a death by signal fails
  // here instead of passing for a status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(support::read_file(dir_ / "out").find("Failed to setup app: file is not a database"),
            std::string::npos)
      << support::read_file(dir_ / "out");
}
