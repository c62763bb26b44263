// A WebDriver process (WebKitWebDriver or chromedriver) and one session in
// it, for the window tests, the phone's browser tests and the bridge
// benchmark.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace webdriver {

using Json = nlohmann::json;

// The driver program (found on PATH) and the "alwaysMatch" capabilities of
// the session it opens.
struct Driver {
  std::string program;
  Json capabilities;
  // The page is the desktop test program's, which answers its process id
  // (test_pid), so a program that outlives its session can still be stopped.
  bool ask_program_pid = false;
};

// WebKitWebDriver launching the desktop program `binary` with `args`.
Driver webkit(const std::string& binary, const std::vector<std::string>& args);

class Session {
public:
  // Starts the driver and opens a session. Throws std::runtime_error when
  // either does not come up.
  explicit Session(const Driver& driver);
  Session(const std::string& binary, const std::vector<std::string>& args)
      : Session(webkit(binary, args)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `body` as an async function in the current page and gives
  // {"ok": true, "v": value} or {"ok": false, "e": error}.
  Json run(const std::string& body);
  Json get(const std::string& path);
  Json post(const std::string& path, const Json& body);
  // Ends the session; the program under test is stopped if it is still running.
  // The output log stays until the session is destroyed.
  void close();
  // The lines of the driver's and the program's output so far (its first
  // 4 MiB) in which a library reports a failed check ("Gtk-CRITICAL **",
  // "GLib-GObject-CRITICAL **") or GTK, GDK or GLib a warning ("Gtk-WARNING
  // **"). Other libraries' warnings are left out (the accessibility bridge
  // warns whenever the machine has no accessibility bus), and so are the
  // lines of the web engine's own processes (WebKitWebProcess and the like),
  // whose media stack warns about the machine's GStreamer.
  std::vector<std::string> toolkit_complaints() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace webdriver
