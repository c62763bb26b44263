// A WebKitWebDriver process and one WebDriver session on the desktop test
// program, for the window tests and the bridge benchmark.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace webdriver {

using Json = nlohmann::json;

class Session {
public:
  // Starts WebKitWebDriver and opens a session that launches `binary` with
  // `args`. Throws std::runtime_error when either does not come up.
  Session(const std::string& binary, const std::vector<std::string>& args);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `body` as an async function in the current page and gives
  // {"ok": true, "v": value} or {"ok": false, "e": error}.
  Json run(const std::string& body);
  Json get(const std::string& path);
  Json post(const std::string& path, const Json& body);
  // Ends the session; the program under test is stopped if it is still running.
  void close();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace webdriver
