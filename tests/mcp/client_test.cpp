/*
 * Runs the MCP client against a fake server process and checks its calls, its log, its limits and
 * its shutdown. Client::start launches the server and completes a handshake that uses request id
 * 1, so the first call after it has id 2, and some tests build answers on that count. Calls block,
 * so a test that needs two waiting at once, or that delivers the answer itself through
 * handle_line, handle_overlong or resolve, runs them on other threads. The client's log is what
 * the tests watch to learn how far the server has come.
 */
#include "mcp/client.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using mcp::client::Client;
using mcp::client::Json;
using mcp_test::fake_server;

struct ClientTest : ::testing::Test {
  // Must be declared before guard, which takes its path from here. Members are destroyed in
  // reverse order, so the guard goes first.
  support::TempDir home{"mcp-client"};
  support::EnvGuard guard{"HOME", home.path().string()};

  // A failed start is recorded as a test failure with its message, but the test goes on and gets
  // nullptr.
  std::shared_ptr<Client> start(std::vector<std::string> args = {},
                                std::map<std::string, std::string> env = {}) {
    auto started = Client::start(fake_server(std::move(args), std::move(env)), 5s);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? started->client : nullptr;
  }
  // The "ERROR " prefix keeps a failed call apart from a tool's text. A tool result flagged as an
  // error still comes back as plain text.
  static std::string call_text(Client& client, std::string_view tool, Json arguments = {}) {
    auto out = client.call_tool(tool, arguments, 5s);
    return out ? out->text : "ERROR " + out.error();
  }
  static bool log_has(const Client& client, std::string_view text) {
    for (const auto& line : client.log_lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Tests the condition before the clock, so it runs at least once, then about every 10 ms until
  // the limit. It suits things that happen at the server's own pace, such as log lines.
  template <class F> static bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(ClientTest, HandshakeInfoAndLaunchLine) {
  // The info joins name and version with a space: "srv/2.0" gives "srv 2.0". A name without a
  // version has no trailing space, and a server that gives no info leaves it empty.
  struct Case {
    std::vector<std::string> args;
    std::string info;
  } cases[] = {
      {{"--info", "srv/2.0"}, "srv 2.0"}, {{"--info", "only"}, "only"}, {{"--no-info"}, ""}};
  for (const auto& c : cases) {
    auto started = Client::start(fake_server(c.args), 5s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->info, c.info);
    // The launch line must be the first in the log. It gives the number of arguments and not their
    // text: "--info" with its value makes "(2 args)".
    EXPECT_EQ(started->client->log_lines().front(),
              fmt::format("[launched] {} ({} arg{})", fake_server().command, c.args.size(),
                          c.args.size() == 1 ? "" : "s"));
    // The line is compared as text, so the order of keys counts too.
    EXPECT_EQ(
        call_text(*started->client, "init_line"),
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
        R"("clientInfo":{"name":"Corvanthis","version":"0.2.9"},"protocolVersion":"2025-06-18"}})");
    started->client->shutdown();
  }
  auto one = start({"--no-info"});
  EXPECT_TRUE(one->log_lines().front().ends_with("(1 arg)"));
}

TEST_F(ClientTest, AnswersServerRequestsExactly) {
  auto client = start();
  // Here the server sends requests of its own. An unsupported method is refused with -32601,
  // JSON-RPC's "method not found", and each id returns in its own type: "x" as a string, 5 as a
  // number.
  EXPECT_EQ(call_text(*client, "ask"),
            "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Corvanthis does not support roots/list\"},"
            "\"id\":5,\"jsonrpc\":\"2.0\"}");
  auto error = client->call_tool("nope", Json::object(), 5s);
  EXPECT_EQ(error.error(), "Unknown tool: nope");
}

TEST_F(ClientTest, BannersBadUtf8AndMaskedSecrets) {
  // Stray lines on stdout are logged instead of breaking the connection. The environment value
  // "abcd" is masked wherever the log would show it, while the three-character "abc" is left
  // readable.
  auto client = start({"--banner", "hello banner", "--bad-banner", "--stderr", "key=abcd abc"},
                      {{"LONG", "abcd"}, {"SHORT", "abc"}});
  EXPECT_TRUE(eventually([&] { return log_has(*client, "key=\u2022\u2022\u2022\u2022 abc"); }));
  EXPECT_TRUE(log_has(*client, "[stdout] hello banner"));
  // Bytes that are not valid UTF-8 are replaced, so the log stays valid text.
  EXPECT_TRUE(log_has(*client, "[stdout] banner \uFFFD\uFFFD end"));
  EXPECT_EQ(call_text(*client, "echo", {{"message", "héllo"}}), "Echo: héllo");
}

TEST_F(ClientTest, ExitDuringACall) {
  auto client = start();
  // The exit ends the waiting call at once with the status, so it does not run into its 5 s limit.
  auto out = client->call_tool("exit", {{"code", 3}}, 5s);
  EXPECT_EQ(out.error(), "Server exited (status 3). See its log.");
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(client->log_lines().back(), "[exited] status 3");
  EXPECT_EQ(client->call_tool("echo", {}, 5s).error(), "Server is not running.");
  // Shutting down a server that has already exited adds no second exit line.
  client->shutdown();
  EXPECT_EQ(client->log_lines().back(), "[exited] status 3");
}

TEST_F(ClientTest, TimeoutsCancelAndDropLateAnswers) {
  // A failed start gives no client to ask for the log, so the error carries the log itself.
  auto silent = Client::start(fake_server({"--silent", "--stderr", "starting"}), 1s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "initialize timed out after 1s.");
  auto& log = silent.error().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "[timeout] initialize after 1s"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "starting"), log.end());

  auto client = start();
  // The server answers after 1500 ms but the call gives up at 1000. The sleep below takes the test
  // to about 1700 ms, so the stale answer comes in before the next call, which must still get its
  // own.
  auto slow = client->call_tool("slow", {{"ms", 1500}}, 1s);
  EXPECT_EQ(slow.error(), "tools/call timed out after 1s.");
  EXPECT_TRUE(log_has(*client, "[timeout] tools/call after 1s"));
  std::this_thread::sleep_for(700ms); // the late answer arrives and is dropped
  EXPECT_EQ(call_text(*client, "echo", {{"message", "next"}}), "Echo: next");
}

TEST_F(ClientTest, ListsAcrossPages) {
  auto client = start({"--pages", "3"});
  auto tools = client->list_tools(5s);
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  for (const auto& tool : *tools)
    names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "plain", "odd", "echo2", "echo3"}));
  EXPECT_EQ((*tools)[1].input_schema, Json({{"type", "object"}}));
  EXPECT_EQ((*tools)[2].input_schema, Json({{"type", "object"}}));
  EXPECT_EQ((*tools)[0].description, "Echoes.");
  // The first request has no cursor, and each later one sends the cursor of the page before it.
  EXPECT_EQ(call_text(*client, "stats"), R"([{},{"cursor":"c1"},{"cursor":"c2"}])");

  auto endless = start({"--endless"});
  // The client stops after 50 pages and returns what it has instead of failing: 3 + 49 × 1 = 52
  // tools.
  auto many = endless->list_tools(5s);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 52u); // 3 on the first page, 1 on each later one
  EXPECT_EQ(Json::parse(call_text(*endless, "stats")).size(), 50u);
}

TEST(RenderContent, Kinds) {
  // Parts are joined with newlines, and what cannot be shown as text becomes a note in brackets.
  // Sizes count base64 characters, not decoded bytes. A text part without text still adds an empty
  // piece, hence the newline at the end of the long case. structuredContent is used when content
  // is empty or not an array, and its keys keep their order.
  struct Case {
    Json result;
    std::string text;
  } cases[] = {
      {{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}},
       "a\nb"},
      {{{"content",
         {{{"type", "text"}, {"text", "t"}},
          {{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(1000, 'A')}}}}},
       "t\n[image content omitted: image/png, 1000 base64 chars]"},
      {{{"content", {{{"type", "audio"}}}}},
       "[audio content omitted: unknown type, 0 base64 chars]"},
      {{{"content",
         {{{"type", "resource"}, {"resource", {{"text", "body"}}}},
          {{"type", "resource"}, {"resource", {{"uri", "file:///b"}}}},
          {{"type", "resource"}},
          {{"type", "resource_link"}, {"uri", "file:///l"}},
          {{"type", "resource_link"}},
          {{"type", "video"}},
          5,
          {{"type", "text"}}}}},
       "body\n[binary resource omitted: file:///b]\n[binary resource omitted: unknown]\n"
       "[resource link: file:///l]\n[resource link: ?]\n[unsupported content type: video]\n"
       "[unsupported content type: ?]\n"},
      {{{"content", Json::array()}, {"structuredContent", {{"b", 1}, {"a", "x"}}}},
       R"({"b":1,"a":"x"})"},
      {{{"structuredContent", nullptr}}, ""},
      {{{"content", "x"}, {"structuredContent", 5}}, "5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::client::render_content(c.result), c.text) << c.result.dump();
}

TEST_F(ClientTest, CallResultsAndErrorFlag) {
  auto client = start();
  // The server sends the given value back as the result of the call, so each check can choose the
  // exact shape the client reads.
  auto call = [&](Json result) {
    auto out = client->call_tool("result", {{"result", result}}, 5s);
    EXPECT_TRUE(out);
    return out.value_or(mcp::client::ToolOutput{});
  };
  auto failed = call({{"isError", true}, {"content", {{{"type", "text"}, {"text", "bad"}}}}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "bad");
  // Only the boolean true marks an error. The string "true" and the number 1 do not.
  EXPECT_FALSE(call({{"isError", "true"}}).is_error);
  EXPECT_FALSE(call({{"isError", 1}}).is_error);
  // Arguments that are not an object are sent as {}.
  auto plain = client->call_tool("echo", nullptr, 5s);
  EXPECT_EQ(plain->text, "Echo: ");
}

TEST_F(ClientTest, ResponseIdsAndShapes) {
  auto client = start();
  // "ID" stands for the id of the request each case waits on.
  struct Case {
    // An id may come as a string, even with a plus sign. A result that is not an object, or an
    // error that is neither object nor null, is delivered as {}. Fractions, negative ids and
    // numbers beyond 64 bits match no call: with id 10 the long one reads 108446744073709551616.
    std::string line;
    std::optional<std::string> outcome; // the delivered result's JSON or the error text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"ID","result":{"v":1}})", R"({"v":1})"},
      {R"({"jsonrpc":"2.0","id":"+ID","result":[1]})", "{}"},
      {R"({"jsonrpc":"2.0","id":ID,"error":"x"})", "{}"},
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":-1,"message":"boom"}})", "boom"},
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":-1}})", "MCP error -1"},
      {R"({"jsonrpc":"2.0","id":ID,"error":{}})", "MCP error null"},
      {R"({"jsonrpc":"2.0","id":ID.5,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":-ID,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"ID8446744073709551616","result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/x"})", std::nullopt},
  };
  // Must step in time with the client's own counter, so it grows after every case, including those
  // that time out.
  int id = 2; // the handshake used 1
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] { return client->request("x", {}, 500ms); });
    // Gives the other thread time to register its request. A line handled before that would find
    // no call waiting for it.
    std::this_thread::sleep_for(100ms);
    std::string line = c.line;
    if (auto at = line.find("ID"); at != std::string::npos) line.replace(at, 2, std::to_string(id));
    client->handle_line(line);
    auto outcome = pending.get();
    ++id;
    if (!c.outcome) {
      // The limit is written in whole seconds, so 500 ms reads as 0s.
      EXPECT_EQ(outcome.error(), "x timed out after 0s.") << c.line;
      continue;
    }
    EXPECT_EQ(outcome ? outcome->dump() : outcome.error(), *c.outcome) << c.line;
  }
}

// Kilobytes from a /proc/self/status line such as "VmHWM:  1234 kB".
long status_kb(const std::string& key) {
  const std::string status = support::read_file("/proc/self/status");
  const auto at = status.find(key + ":");
  // Skips the key and its colon. atol then passes over the blanks and stops at the unit. A missing
  // key gives -1.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size() + 1);
}

constexpr const char* kOverlong = "The server sent an answer over 64 MiB; it was dropped.";

TEST_F(ClientTest, AnAnswerOver64MiBFailsItsCallAtOnceAndTheConnectionStays) {
  auto client = start();
  // The peak is measured from here ("5" resets it to the current size).
  if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    EXPECT_EQ(::write(fd, "5", 1), 1);
    ::close(fd);
  }
  // VmRSS is the current size and VmHWM the peak, so the difference at the end is the most memory
  // gained on the way.
  const long before = status_kb("VmRSS");
  const auto began = std::chrono::steady_clock::now();
  // 80,000,000 bytes is over the limit of 64 MiB, which is 67,108,864.
  auto big = std::async(std::launch::async, [&] {
    return client->call_tool("big", {{"bytes", 80'000'000}, {"hold", true}}, 60s);
  });
  // The echo waits behind the answer that opens with the big call's id.
  ASSERT_TRUE(eventually([&] { return log_has(*client, "holding"); }));
  auto echo = std::async(std::launch::async, [&] {
    auto echoed = client->call_tool("echo", {}, 60s);
    return echoed ? echoed->text : echoed.error();
  });
  auto out = big.get();
  // Only the start of an unexpected answer is kept, so a failure does not print 80 MB.
  EXPECT_EQ(out ? out->text.substr(0, 20) : out.error(), kOverlong);
  // 15 s is far below the call's own 60 s, which shows that the dropped answer ended it and not
  // the timeout. A busy machine is excused.
  if (!support::machine_is_busy()) {
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  }
  EXPECT_EQ(echo.get(), "Echo: ");
  // 100 MiB leaves room for one buffer of 64 MiB but not for two.
  EXPECT_LT(status_kb("VmHWM") - before, 100 * 1024) << "kB over the start";
  EXPECT_EQ(call_text(*client, "echo", {{"message", "still"}}), "Echo: still");
}

TEST_F(ClientTest, ALineOver64MiBWithoutAnIdFailsEveryCall) {
  auto client = start();
  // 70 MiB is also over the limit, but this line names no call. The client cannot tell whose
  // answer was lost, so the echo fails along with it.
  auto huge = std::async(std::launch::async, [&] {
    return client->call_tool("huge", {{"bytes", 70 * 1024 * 1024}, {"hold", true}}, 60s);
  });
  ASSERT_TRUE(eventually([&] { return log_has(*client, "holding"); }));
  auto echo = std::async(std::launch::async, [&] { return call_text(*client, "echo"); });
  auto out = huge.get();
  EXPECT_EQ(out ? out->text : out.error(), kOverlong);
  EXPECT_EQ(echo.get(), std::string("ERROR ") + kOverlong);
  // The late answers are dropped; the next call is answered.
  EXPECT_EQ(call_text(*client, "echo", {{"message", "on"}}), "Echo: on");
  EXPECT_FALSE(client->closed());
}

// An answer nested past the readers' limit fails the call its id names, or
// every waiting call when the id comes after the nesting; the connection stays.
TEST_F(ClientTest, AnAnswerNestedTooDeepFailsItsCallOrEveryCall) {
  const std::string deep =
      "The server sent an answer nested deeper than 128 levels; it was dropped.";
  struct Case {
    bool id_last;
    std::string echo; // the call waiting behind the deep answer
  } cases[] = {{false, "Echo: "}, {true, "ERROR " + deep}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_last);
    auto client = start();
    ASSERT_TRUE(client);
    auto call = std::async(std::launch::async, [&] {
      return call_text(*client, "deep",
                       {{"levels", 200'000}, {"id_last", c.id_last}, {"hold", true}});
    });
    // The server must have the deep call before the echo is sent, so that the echo is the one
    // waiting behind it.
    ASSERT_TRUE(eventually([&] { return log_has(*client, "holding"); }));
    auto echo = std::async(std::launch::async, [&] { return call_text(*client, "echo"); });
    EXPECT_EQ(call.get(), "ERROR " + deep);
    EXPECT_EQ(echo.get(), c.echo);
    // 100 levels are within the limit of 128, so this answer is read and rendered. Its content has
    // no usable type, hence the question mark.
    EXPECT_EQ(call_text(*client, "deep", {{"levels", 100}}), "[unsupported content type: ?]");
    EXPECT_EQ(call_text(*client, "echo", {{"message", "on"}}), "Echo: on");
  }
}

TEST_F(ClientTest, AnOverlongLineFailsTheCallItsStartNames) {
  // The waiting call has id 2, the first after the handshake's.
  struct Case {
    std::string head;
    bool fails;
  } cases[] = {
      {R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"xxx)", true},
      {R"({"jsonrpc":"2.0","id":"2","result":"xx)", true},
      {R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"xxx)", false},
      {R"({"result":{"id":9,"x":"xxxx)", true}, // no id before the result: every call
      {R"({"jsonrpc":"2.0","id":9)", true},     // an id that may be cut short: every call
      {R"({"id":{"n":9},"result":"x)", true},   // not a usable id: every call
      {"xxxxxxxx", true},
      {R"({"id":2,"method":"sampling/x","params":{"a)", false}, // the server's own request
      {R"({"method":"notifications/x","params":{"a)", false},
  };
  for (const auto& c : cases) {
    auto client = start();
    ASSERT_TRUE(client);
    auto call = std::async(std::launch::async, [&] {
      return client->call_tool("big", {{"bytes", 1}, {"hold", true}}, 10s);
    });
    ASSERT_TRUE(eventually([&] { return log_has(*client, "holding"); }));
    client->handle_overlong(c.head);
    // Has no effect on a call that has already failed. Otherwise it ends the call with an empty
    // result, so the case need not wait out the 10 s.
    client->resolve(2, Json::object()); // ends the call when it still waits
    auto out = call.get();
    EXPECT_EQ(out ? std::string("answered") : out.error(),
              c.fails ? std::string(kOverlong) : "answered")
        << c.head;
  }
}

TEST_F(ClientTest, ShutdownKillsAGroupThatIgnoresItsInput) {
  auto client = start({"--ignore-eof"});
  const auto pid = *client->pid();
  const auto began = std::chrono::steady_clock::now();
  client->shutdown();
  // Shutdown closes the server's input and gives it time to leave before killing it. This server
  // ignores the end of input, so the whole wait is spent. The quick one below leaves by itself and
  // must take less.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);
  // A negative pid addresses the whole process group, and signal 0 only asks whether it exists.
  // Children of the server must be gone too.
  EXPECT_TRUE(eventually([&] { return ::kill(-static_cast<pid_t>(pid), 0) != 0; }, 3s));

  auto quick = start();
  const auto started = std::chrono::steady_clock::now();
  quick->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(quick->call_tool("echo", {}, 1s).error(), "Server is not running.");
}

TEST_F(ClientTest, AWriteThatCannotMoveFails) {
  auto client = start({"--stop-reading"});
  // One MiB is more than a pipe normally holds, so the write blocks once the server stops reading.
  // The write has its own limit of 10 s, and its error is reported even though the call was given
  // 5 s.
  auto out = client->call_tool("echo", {{"message", std::string(1 << 20, 'm')}}, 5s);
  EXPECT_EQ(out.error(), "Could not write to server: it has stopped reading its input.");
  EXPECT_TRUE(log_has(*client, "[timeout] write after 10s"));
  EXPECT_TRUE(eventually([&] { return client->closed(); }));
}

TEST_F(ClientTest, LogKeepsTheNewest300LinesOf2000Chars) {
  auto client = start();
  // "é" takes two bytes in UTF-8, so this shows that the limit counts characters: 2000 of them are
  // 4000 bytes.
  auto repeated = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += "é";
    return s;
  };
  client->append(repeated(2100));
  EXPECT_EQ(client->log_lines().back(), repeated(2000));
  EXPECT_EQ(call_text(*client, "flood", {{"lines", 400}}), "flooded");
  // The answer and the error lines reach the client by separate pipes, so the last lines may
  // arrive after the call has returned.
  EXPECT_TRUE(eventually([&] { return client->log_lines().back() == "error line 399"; }));
  auto lines = client->log_lines();
  EXPECT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "error line 100");
}

} // namespace
