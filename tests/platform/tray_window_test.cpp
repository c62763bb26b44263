// The real program's tray on a private session bus under Xvfb, read the way a
// status-notifier host reads it: the indicator's properties, its menu through
// the menu interface (GetLayout, Event), and the notifications it posts to a
// notification server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "page.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/keyring_daemon.h"
#include "support/temp_dir.h"
#include "webdriver.h"
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::Json;
using Clock = std::chrono::steady_clock;

// The built program itself is started, so the shell has to be built before these tests run.
const std::string program = std::string(CORVANTHIS_BINARY_DIR) + "/src/shell/corvanthis";
// TrayReader calls the item at this path for its properties and the path below it for the menu.
// The last part is the tray's id, "main".
constexpr const char* kItem = "/org/ayatana/NotificationItem/main";
constexpr const char* kMenu = "/org/ayatana/NotificationItem/main/Menu";

// The argument order matters to the handler in serve(), which reads the title and the body by
// position: the fourth and fifth inputs of Notify.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A status-notifier watcher with a host: the tray host the program looks for
// before it lets a closed window hide.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A notification server and, with `tray_host`, a tray host's watcher on the
// bus, on a loop thread of its own; it keeps the (title, body) of every Notify.
class Notifications {
public:
  // Blocks until serve() has asked for the bus names, so a program started afterwards finds the
  // servers in place. The wait ends after 10 s in any case and the constructor then returns
  // without an error.
  explicit Notifications(const std::string& address, bool tray_host = true)
      : tray_host_(tray_host) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ready_; });
  }
  // Quitting the loop lets serve() return and release what it made. The join has to come before
  // the members go, because the handlers use the mutex and the list.
  ~Notifications() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  // Returns a copy taken under the lock, since the loop thread may append while the caller reads.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The condition is checked before the first wait, so a notification that has already arrived
  // counts at once. Titles must match exactly, and an earlier notification with the same title
  // satisfies a later call too.
  bool wait_for(const std::string& title, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& [t, b] : seen_)
        if (t == title) return true;
      return false;
    });
  }

private:
  void serve(const std::string& address) {
    // GDBus delivers calls for an object on the context that was the thread's default when the
    // object was registered. The context is therefore pushed before anything is registered;
    // otherwise this loop would never see the calls.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // The message bus flag makes the connection say hello to the bus and receive a unique name,
    // without which it could neither own names nor be called by others.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    // The handlers are plain function pointers and can't capture, so the object comes in as the
    // user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          auto* me = static_cast<Notifications*>(self);
          std::string name = method;
          if (name == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            // "&s" borrows the text from `params`, which stays valid during the call; the strings
            // stored below are copies.
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
              // The block releases the mutex before the waiters are woken, so they can take it
              // right away.
              std::lock_guard lock(me->mutex_);
              me->seen_.emplace_back(summary, body);
            }
            me->changed_.notify_all();
            // Every notification gets the id 1. The callers here never look one up by id, so the
            // ids needn't differ.
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
          } else if (name == "GetCapabilities") {
            // "^as" reads a plain C array, and the closing nullptr is what ends it.
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
          } else {
            // A method call needs an answer even when it has nothing to return; without one the
            // caller would wait until its timeout.
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    // Both objects are registered before their names are requested, so whoever finds a name also
    // finds its object.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GDBusNodeInfo* watcher = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Registrations are answered but not stored. The reader finds the indicator by asking the
    // connections on the bus, so it needs no list from this watcher.
    static const GDBusInterfaceVTable watcher_vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* call,
            gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GError**, gpointer) -> GVariant* {
          const std::string name = property;
          // The property that says a tray host is present; with it the program may hide a closed
          // window and rely on the tray to bring it back.
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          // The list of items stays empty even after an item has registered. The length of 0 is
          // what makes the null pointer acceptable here.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", watcher->interfaces[0],
                                      &watcher_vtable, this, nullptr, nullptr);
    for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"}) {
      // Without the name nobody answers for the watcher on this private bus, which is how a
      // desktop without a tray looks, although the object itself is registered.
      if (!tray_host_ && std::string(name) == "org.kde.StatusNotifierWatcher") continue;
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      // The reply is released unread: whether the name was granted is not checked here.
      if (owned) g_variant_unref(owned);
    }
    {
      // Set under the mutex so that the constructor can't miss it between its check and its wait.
      // The loop isn't running yet, but calls that arrive now wait in the context until it is.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    // Stays here, serving calls, until the destructor quits the loop.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(watcher);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool tray_host_;
  std::thread thread_;
  // Made by serve() on its own thread and null until then.
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  // In order of arrival; guarded by `mutex_`.
  std::vector<std::pair<std::string, std::string>> seen_;
};

// One visible entry of the menu. The defaults are those of the menu protocol, which may leave out
// a property that has its default value.
struct Row {
  // The id the program gave the row; click() sends it back to name the row.
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// A status-notifier host's view of the program on the bus.
class TrayReader {
public:
  // A connection of its own, separate from the program and the notification server. The calls are
  // synchronous, so it needs no main loop.
  explicit TrayReader(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~TrayReader() {
    if (bus_) g_object_unref(bus_);
  }

  // The connection that serves the indicator, waiting up to `timeout`.
  bool find(std::chrono::milliseconds timeout) {
    // The deadline is checked between rounds. A round asks connection after connection, up to 2 s
    // for one that doesn't answer, so the call can last longer than `timeout`.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", nullptr);
      if (names) {
        GVariantIter* it = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &it);
        // "&s" borrows the name from `names`, so that is released only after the walk.
        while (g_variant_iter_next(it, "&s", &name)) {
          // Unique names start with a colon and every connection has one. Well-known names lead to
          // the same connections, so asking them too would be repeated work.
          if (name[0] != ':') continue;
          // property() calls whatever `owner_` names, so the candidate is stored before it is
          // asked. A connection without the item gives the "none" text and the search goes on.
          owner_ = name;
          if (property("Id") == "main") {
            g_variant_iter_free(it);
            g_variant_unref(names);
            return true;
          }
        }
        g_variant_iter_free(it);
        g_variant_unref(names);
      }
      // No candidate matched in this round, so the last one tried must not stay behind as if it
      // had been found.
      owner_.clear();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string property(const char* name) {
    GVariant* reply = call(owner_.c_str(), kItem, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    // The leading control character keeps this apart from a real value, so a comparison with
    // expected text fails and shows why.
    if (!reply) return "\x01<none>";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A property can have another type, and g_variant_get_string is valid on a string only.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(value, nullptr)
                           : "\x01<not text>";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }
  // The indicator's label ("1!"), a property of the ayatana item.
  std::string label() {
    GVariant* reply = call(owner_.c_str(), kItem, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "XAyatanaLabel"));
    if (!reply) return "\x01<none>";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    const gchar* none[] = {nullptr};
    // Asks for the tree below the root, id 0, at every depth (-1), and with an empty list of names
    // for all properties.
    GVariant* reply = call(owner_.c_str(), kMenu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    // A failed call gives no rows, which the callers see as a menu that doesn't match.
    if (!reply) return out;
    // The reply is a revision number and then the root item, which is a tuple of id, properties
    // and children; hence child 1 here and child 2 below.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // The children are an array of variants, so each has to be unwrapped before its own tuple
      // can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Row row;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &row.id);
      props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      // A lookup that finds nothing leaves its target alone, so a row without "enabled" keeps the
      // default of true.
      gboolean flag = TRUE;
      if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
      if (g_variant_lookup(props, "enabled", "b", &flag)) row.enabled = flag;
      if (g_variant_lookup(props, "type", "&s", &text))
        row.separator = std::string(text) == "separator";
      // Hidden entries are left out, so an index into the result counts the rows a user would see.
      gboolean visible = TRUE;
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) out.push_back(row);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }
  // Marks disabled rows with " (off)", so comparing one list of strings checks the text, the order
  // and the enabled state together.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& r : rows())
      out.push_back(r.separator ? "---" : r.label + (r.enabled ? "" : " (off)"));
    return out;
  }
  // Clicks the row labelled `label`.
  bool click(const std::string& label) {
    // Reads the menu afresh, because the program may have changed its rows since the last look.
    // The first row with the label is used, and a label that isn't there gives false without a
    // call.
    for (const auto& r : rows()) {
      if (r.label != label) continue;
      // The event has to carry a value and a timestamp; both are zero here. A reply means the
      // program took the event, not that its effect is done, so the tests wait for the effect.
      GVariant* reply = call(owner_.c_str(), kMenu, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", r.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

private:
  // Takes over the floating `params`; the caller owns the reply and must release it. An error or 2
  // s without an answer gives null, and the reason is dropped.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  }
  GDBusConnection* bus_ = nullptr;
  // The unique name of the program's connection. find() has to succeed before the other methods
  // have anything to ask.
  std::string owner_;
};

// The nine rows with no runs, no approvals and no update known, as labels() writes them.
const std::vector<std::string> idle_rows = {"Open Corvanthis",
                                            "Quick ask\u2026",
                                            "---",
                                            "No agents working (off)",
                                            "---",
                                            "No pending approvals (off)",
                                            "---",
                                            "Check for updates\u2026",
                                            "Quit Corvanthis"};

// The model writes x.txt, then ends.
void script_write_then_done(support::FakeOllama& ollama) {
  // The order of the two calls is the order of the model's turns: the write is what a run in "ask"
  // has to wait on, and the text ends the run once the write is settled.
  ollama.on("POST", "/api/chat",
            support::Reply::json(support::FakeOllama::write_file_reply("x.txt")));
  ollama.on("POST", "/api/chat", support::Reply::json(support::FakeOllama::text_reply("DONE: ok")));
}

// `ok` is called over and over, so it has to be repeatable. The last call after the deadline
// covers a change during the final 50 ms, and makes a timeout of zero check once.
template <class F> bool eventually(F ok, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// Gives each test a bus, folders and a notification server of its own. The tests start the program
// themselves, since some need files or servers in place before it runs.
class TrayWindow : public ::testing::Test {
protected:
  void SetUp() override {
    // Both missing needs skip the test rather than fail it, so the suite still runs on a machine
    // without a display or a bus.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto bus = support::start_private_bus();
    if (!bus) GTEST_SKIP() << bus.error();
    bus_ = *bus;
    // The environment is set before a test starts the program, which inherits it: the bus keeps
    // its tray and notifications off the real desktop, and the folders keep it out of the user's
    // data.
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_.address);
    env_.emplace_back("HOME", (dir_ / "home").string());
    env_.emplace_back("XDG_DATA_HOME", (dir_ / "share").string());
    env_.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.emplace_back("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    env_.emplace_back("CORVANTHIS_AUTOMATION", "1");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    // The XDG rules require the runtime folder to be accessible to its owner alone.
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    // Started before the program, so that the tray host is already on the bus when the program
    // looks for it.
    notifications_ = std::make_unique<Notifications>(bus_.address, tray_host_);
    tray_ = std::make_unique<TrayReader>(bus_.address);
  }
  // The program ends first, while the bus and the servers it talks to are still there. The two
  // clients of the bus follow, and the bus itself is stopped last.
  void TearDown() override {
    webdriver::end(session_);
    tray_.reset();
    notifications_.reset();
    support::stop_keyring_daemon(bus_.pid);
  }
  void close_main() {
    // Asks the window to close as a window manager would, so the program decides whether to hide
    // or to end.
    for (const auto& w : x11_windows::mapped_windows())
      if (w.title == "Corvanthis \u2014 Velmor Vodadaz") x11_windows::request_close(w.id);
    // The assertion leaves just this helper when it fails; the test itself goes on. A hidden
    // window is no longer mapped, which is what the wait looks for.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& w : x11_windows::mapped_windows())
            if (w.title == "Corvanthis \u2014 Velmor Vodadaz") return false;
          return true;
        },
        5s));
  }
  Json run(const std::string& body) {
    // The script's result comes wrapped: "ok" tells whether it ran through and "v" holds its
    // value. A failed script marks the test as failed but doesn't stop it.
    Json r = session_->run(body);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r["v"];
  }

  // Set by a test's constructor: whether a tray host's watcher is on the bus.
  bool tray_host_ = true;
  // Declared first, so it is destroyed last, after the environment guards and everything else that
  // refers to the folders.
  support::TempDir dir_{"corvanthis-tray"};
  // A list, so the guards stay where they were built as more are added.
  std::list<support::EnvGuard> env_;
  support::PrivateBus bus_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<TrayReader> tray_;
  std::unique_ptr<webdriver::Session> session_;
};

class NoTrayHost : public TrayWindow {
protected:
  // Runs before SetUp, which reads the flag when it starts the servers.
  NoTrayHost() { tray_host_ = false; }
};

// A run in Ask that waits for approval and is then allowed and ends, with
// notifications on, each state held past the watcher's next cycle (2 s);
// the notifications of both when `notified` (the window is hidden).
void wait_and_finish(webdriver::Session& session, Notifications& seen, bool notified) {
  // The model server and the repository live in this function, so the run has to be over before it
  // returns.
  support::FakeOllama ollama;
  script_write_then_done(ollama);
  support::GitRepo repo;
  auto run = [&](const std::string& body) { return webdriver::run(session, body); };
  // Events are kept on the window because each script runs on its own: a later one can read there
  // what an earlier one collected.
  run("const c = window.__CORVANTHIS__; window.__events = [];"
      "await c.invoke('set_setting', {key: 'endpoint', value: " +
      webdriver::js(ollama.url()) +
      "});"
      "await c.invoke('set_setting', {key: 'background_notify', value: true});");
  // After the watcher's first cycle, so that the approval is news.
  std::this_thread::sleep_for(2500ms);
  const std::string id = run("const c = window.__CORVANTHIS__;"
                             "const ch = new c.Channel();"
                             " ch.onmessage = (e) => window.__events.push(e);"
                             "return await c.invoke('agent_start', {config: {project_path: " +
                             webdriver::js(repo.path().string()) +
                             ", model: 'tiny:1b', objective: 'Write x', access: 'ask'},"
                             " onEvent: ch});")
                             .get<std::string>();
  // The run is now held at its write and can't go on until the approval is given below.
  EXPECT_EQ(webdriver::wait(session, "window.__events.some((e) => e.type === 'approval_request')"),
            true);
  if (notified) {
    EXPECT_TRUE(seen.wait_for("An agent needs an approval", 5s));
  }
  std::this_thread::sleep_for(3s);
  // An approval is named by two ids: the run's, from agent_start, and the request's, which is
  // known only from the event.
  run("const c = window.__CORVANTHIS__;"
      "const request = window.__events.find((e) => e.type === 'approval_request');"
      "await c.invoke('agent_approve', {id: " +
      webdriver::js(id) + ", approvalId: request.approval_id, allow: true});");
  EXPECT_EQ(webdriver::wait(session, "window.__events.some((e) => e.type === 'done')"), true);
  if (notified) {
    EXPECT_TRUE(seen.wait_for("An agent finished", 5s));
  }
  // Also gives the tray time to return to idle, which the caller may check at once without
  // waiting.
  std::this_thread::sleep_for(3s);
}

} // namespace

TEST_F(TrayWindow, AWaitingAndFinishedRunPrintNoToolkitComplaints) {
  session_ = std::make_unique<webdriver::Session>(program, std::vector<std::string>{});
  ASSERT_TRUE(tray_->find(10s)) << "no indicator on the bus";
  // With the window hidden the watcher posts its notices, which the call below then waits for.
  close_main();
  wait_and_finish(*session_, *notifications_, true);
  EXPECT_EQ(tray_->labels(), idle_rows);
}

TEST_F(NoTrayHost, AWaitingAndFinishedRunPrintNoToolkitComplaints) {
  // The window stays in view, so the watcher posts nothing; the tray still follows.
  session_ = std::make_unique<webdriver::Session>(program, std::vector<std::string>{});
  // Passes false because no notification is due here, so the two waits for one are skipped.
  wait_and_finish(*session_, *notifications_, false);
}

TEST_F(TrayWindow, MenuFollowsAWaitingRunAndItsRowsOpenTheirPages) {
  support::FakeOllama ollama;
  script_write_then_done(ollama);
  support::GitRepo repo;
  session_ = std::make_unique<webdriver::Session>(program, std::vector<std::string>{});
  ASSERT_TRUE(tray_->find(10s)) << "no indicator on the bus";
  EXPECT_EQ(tray_->labels(), idle_rows);
  // The tooltip's text; without runs and approvals it is the name alone.
  EXPECT_EQ(tray_->property("Title"), "Corvanthis");

  // Both listeners write to one list, so the checks below see what arrived and in which order.
  // They are set up before the first click, or its event would be lost.
  run("const c = window.__CORVANTHIS__;"
      "window.__seen = []; window.__events = [];"
      "await c.listen('platform://navigate', (e) => window.__seen.push(e.payload));"
      "await c.listen('platform://check-updates', () => window.__seen.push('check'));"
      "await c.invoke('set_setting', {key: 'endpoint', value: " +
      Json(ollama.url()).dump() + "});");
  // The watcher's first cycle (2 s after start) takes what it sees as known;
  // the run starts after it, so that its approval is news.
  std::this_thread::sleep_for(2500ms);
  // Closing "main" hides it (background running is on), with the one-time hint.
  close_main();
  EXPECT_TRUE(notifications_->wait_for("Corvanthis is still running", 5s));
  std::string id = run("const c = window.__CORVANTHIS__;"
                       "const ch = new c.Channel(); ch.onmessage = (e) => window.__events.push(e);"
                       "return await c.invoke('agent_start', {config: {project_path: " +
                       Json(repo.path().string()).dump() +
                       ", model: 'tiny:1b', objective: 'Write x', access: 'ask'},"
                       " onEvent: ch});")
                       .get<std::string>();
  // One run makes ten rows and moves the approvals row from index 5 to 6. The 3 s leave room for a
  // whole cycle of 2 s.
  ASSERT_TRUE(eventually(
      [&] {
        auto rows = tray_->labels();
        return rows.size() == 10 && rows[3] == "1 agent working (off)" &&
               rows[6] == "1 pending approval\u2026";
      },
      3s))
      << ::testing::PrintToString(tray_->labels());
  EXPECT_EQ(tray_->labels()[4], "  Write x");
  EXPECT_EQ(tray_->label(), "1!");
  EXPECT_EQ(tray_->property("Title"),
            "Corvanthis \u00b7 1 agent working \u00b7 1 pending approval\u2026");
  ASSERT_TRUE(notifications_->wait_for("An agent needs an approval", 3s));
  // Names aren't switched on in this test, so the text must not give away the objective or the
  // file.
  for (const auto& [title, body] : notifications_->seen()) {
    if (title == "An agent needs an approval") {
      EXPECT_EQ(body, "Open Corvanthis to see it.");
    }
  }

  // The run's row opens its page.
  ASSERT_TRUE(tray_->click("  Write x"));
  // Compares the whole list, so a second navigation would fail as well as a wrong one.
  EXPECT_TRUE(eventually(
      [&] { return run("return window.__seen;") == Json::array({"/agents?id=" + id}); }, 3s));
  // Quit with the run waiting asks first; closing the dialog keeps working.
  ASSERT_TRUE(tray_->click("Quit Corvanthis"));
  std::optional<x11_windows::MappedWindow> dialog;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& w : x11_windows::mapped_windows())
          if (w.title == "Quit Corvanthis?") dialog = w;
        return dialog.has_value();
      },
      5s));
  // Closes the dialog by its window rather than by a button, which has to count as a refusal.
  x11_windows::request_close(dialog->id);
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& w : x11_windows::mapped_windows())
          if (w.title == "Quit Corvanthis?") return false;
        return true;
      },
      5s));
  // A script that still gets an answer shows that the program is running.
  EXPECT_EQ(run("return 'still here';"), "still here");

  // Allowed while "main" is hidden again: the finished run is notified.
  close_main();
  run("const c = window.__CORVANTHIS__;"
      "const request = window.__events.find((e) => e.type === 'approval_request');"
      "await c.invoke('agent_approve', {id: " +
      Json(id).dump() + ", approvalId: request.approval_id, allow: true});");
  EXPECT_TRUE(notifications_->wait_for("An agent finished", 5s));
  // The notice and the menu are separate effects, so the menu gets a wait of its own.
  EXPECT_TRUE(eventually([&] { return tray_->labels() == idle_rows; }, 3s));
  EXPECT_EQ(tray_->label(), "");

  ASSERT_TRUE(tray_->click("Check for updates\u2026"));
  EXPECT_TRUE(eventually(
      [&] {
        // The whole history in order: the run's page from before, then the settings page and the
        // check, both from this one click.
        return run("return window.__seen;") ==
               Json::array({"/agents?id=" + id, "/settings", "check"});
      },
      3s));
}

TEST_F(TrayWindow, StartSheetsOfferTheCrashReportAndTheLinuxInstall) {
  // Lies under the folder given to the program as XDG_DATA_HOME, where it looks for its data.
  const fs::path data = dir_ / "share" / "org.corvanthis.desktop";
  fs::create_directories(data / "crashes");
  {
    // The stream is a temporary, so the file is written and closed at the end of the statement,
    // before the program starts and looks for reports.
    std::ofstream(data / "crashes" / "crash-100-1.txt")
        << "Corvanthis Velmor Vodadaz 0.2.9\npanic: boom\n";
  }
  session_ = std::make_unique<webdriver::Session>(program, std::vector<std::string>{});
  auto shown = [&](const std::string& test_id) {
    // "!!" turns the element or null into a plain boolean, since it is the presence that counts.
    return run("return !!document.querySelector('[data-testid=\"" + test_id + "\"]');") == true;
  };
  ASSERT_TRUE(eventually([&] { return shown("crash-sheet"); }, 10s));
  EXPECT_TRUE(eventually([&] { return shown("setup-sheet"); }, 10s));
  std::string command =
      run("return document.querySelector('[data-testid=\"setup-command\"]').textContent;");
  // The command is read but not run; just its beginning is checked.
  EXPECT_TRUE(command.starts_with("curl -fsSL ")) << command;
  run("document.querySelector('[data-testid=\"crash-dismiss\"]').click();");
  EXPECT_TRUE(eventually([&] { return !shown("crash-sheet"); }, 5s));
  // Asks the program and not the page: the report must be settled there, or the sheet would return
  // at the next start.
  EXPECT_EQ(run("return await window.__CORVANTHIS__.invoke('crash_pending');"), nullptr);

  // The meters page, reached the way the tray reaches pages.
  run("await window.__CORVANTHIS__.invoke('platform_open_main', {path: '/system'});");
  auto meter = [&](const std::string& test_id) {
    // A missing element gives an empty text instead of null, so get<std::string>() works while the
    // page is still loading.
    return run("const e = document.querySelector('[data-testid=\"" + test_id +
               "\"]'); return e ? e.textContent : '';")
        .get<std::string>();
  };
  // Waits for a percent sign and not just for the element, which may be shown before it has a
  // reading.
  ASSERT_TRUE(eventually([&] { return meter("hw-cpu").find('%') != std::string::npos; }, 10s));
  EXPECT_TRUE(meter("hw-cpu").starts_with("Processor ")) << meter("hw-cpu");
  EXPECT_NE(meter("hw-ram").find(" GB of "), std::string::npos) << meter("hw-ram");
}
