// Finding, clicking, typing and taking screenshots in the page of a WebDriver
// session as a user would, for tests: a failed script or a missing element
// fails the test, and every wait gives up after its patience.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "webdriver.h"

namespace webdriver {

// Ends the session, if any, and fails the test once for each line in which
// the program's toolkit reported a failed check or a warning, but for lines
// holding one of `tolerated`.
inline void end(std::unique_ptr<Session>& session, const std::vector<std::string>& tolerated = {}) {
  if (!session) return;
  session->close();
  for (const auto& line : session->toolkit_complaints())
    if (std::none_of(tolerated.begin(), tolerated.end(),
                     [&](const std::string& text) { return line.find(text) != std::string::npos; }))
      ADD_FAILURE() << "The program printed: " << line;
  session.reset();
}

// JSON text of a string, for pasting into a script.
inline std::string js(const std::string& text) {
  return Json(text).dump();
}

// The value of `body`, run as an async function in the page.
inline Json run(Session& session, const std::string& body) {
  Json r = session.run(body);
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  return r.value("v", Json());
}

// The first truthy value of `expr`, polled in the page every 50 ms for up to
// `patience`; null when it never comes. Each script polls for at most 20 s,
// within the driver's script time-out; a failed script fails the test once.
inline Json wait(Session& session, const std::string& expr,
                 std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const long polls = std::clamp<long>(left.count() / 50, 1, 400);
    Json r =
        session.run("for (let i = 0; i < " + std::to_string(polls) + "; i++) { const v = (" + expr +
                    "); if (v) return v; await new Promise(r => setTimeout(r, 50)); }"
                    " return null;");
    if (!r.value("ok", false)) {
      ADD_FAILURE() << expr << ": " << r.dump();
      return Json();
    }
    Json v = r.value("v", Json());
    if (!v.is_null() || Clock::now() >= deadline) return v;
  }
}

// The JS expression of the first element that `css` matches on the live page:
// null while the desktop page's inert copy of its first render is drawn, so
// that nothing acts on the copy before the live page replaces it.
inline std::string live_element(const std::string& css) {
  return "(document.querySelector('#root > [inert]') ? null : document.querySelector(" + js(css) +
         "))";
}

inline std::string element(Session& session, const std::string& css) {
  Json found = session.post("/element", Json{{"using", "css selector"}, {"value", css}});
  EXPECT_TRUE(found.is_object() && found.size() == 1) << css << ": " << found.dump();
  return found.is_object() && found.size() == 1 ? found.begin()->get<std::string>() : "";
}

inline void click(Session& session, const std::string& css) {
  ASSERT_TRUE(wait(session, live_element(css)).is_object()) << css;
  session.post("/element/" + element(session, css) + "/click", Json::object());
}

// Clicks the button whose text is `label`, as a user finds it; with `within`,
// the XPath of an element, only inside that element.
inline void press(Session& session, const std::string& label, const std::string& within = "") {
  const std::string xpath = within + "//button[normalize-space()=" + js(label) + "]";
  ASSERT_EQ(wait(session, "!document.querySelector('#root > [inert]') && document.evaluate(" +
                              js(xpath) +
                              ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)"
                              ".singleNodeValue !== null"),
            true)
      << label;
  Json found = session.post("/element", Json{{"using", "xpath"}, {"value", xpath}});
  ASSERT_TRUE(found.is_object() && found.size() == 1) << label << ": " << found.dump();
  session.post("/element/" + found.begin()->get<std::string>() + "/click", Json::object());
}

inline void type(Session& session, const std::string& css, const std::string& text) {
  ASSERT_TRUE(wait(session, live_element(css)).is_object()) << css;
  session.post("/element/" + element(session, css) + "/value", Json{{"text", text}});
}

// The page as a PNG file.
inline void screenshot(Session& session, const std::filesystem::path& file) {
  Json shot = session.get("/screenshot");
  ASSERT_TRUE(shot.is_string()) << shot.dump();
  const auto& b64 = shot.get_ref<const std::string&>();
  std::string png(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  png.resize(static_cast<std::size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  EXPECT_TRUE(png.starts_with("\x89PNG"));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << png;
}

} // namespace webdriver
