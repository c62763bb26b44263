// Every reader of outside JSON refuses nesting past one limit, from just
// above it to a million levels, without overflowing the stack.
#include <functional>

#include <gtest/gtest.h>

#include "library/mcp_server.h"
#include "ollama/chat_core/chat_core.h"
#include "providers/cache.h"
#include "shell/commands.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "types/json.h"

namespace {

using types::Json;

// `open`, then arrays nested so that the whole text is `depth` levels deep
// (counting the levels `open` itself opens), then `close`.
std::string nested(std::size_t depth, std::size_t open_levels, std::string_view open,
                   std::string_view close) {
  const std::size_t inner = depth - open_levels;
  return std::string(open) + std::string(inner, '[') + std::string(inner, ']') + std::string(close);
}

struct NestingTest : testing::Test {
  support::AppEnv env;
  support::FakeOllama local;
  support::FakeOpenAi cloud;

  NestingTest() {
    shell::register_all(env.dispatcher);
    env.set("endpoint", local.url());
    env.set("providers", Json::array({{{"id", "p"},
                                       {"name", "Prov"},
                                       {"preset", "custom"},
                                       {"base_url", cloud.base_url()},
                                       {"enabled", true}}}));
  }

  // The chat's events by type, with the text of tokens and errors.
  std::string chat(const std::string& model) {
    std::string events;
    const std::vector<types::ChatMessage> messages = {{.role = "user", .content = "hi"}};
    ollama::chat_core_as(env.app, "chat", "c1", model, messages, {},
                         [&](const types::ChatEvent& e) {
                           const Json event = types::to_json(e);
                           events += "[" + event["type"].get<std::string>();
                           for (const char* text : {"text", "message"})
                             if (event.contains(text))
                               events += " " + event[text].get<std::string>();
                           events += "]";
                         });
    return events;
  }
  std::string answer(const std::string& name, Json args) {
    auto a = env.call(name, std::move(args));
    return a ? "<ok> " + types::dump(*a) : a.error();
  }
};

TEST_F(NestingTest, EveryOutsideReaderHasOneDepthLimit) {
  auto tools = library::mcp_server::Server::open(env.app.data_dir.string(), local.url(), {});
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Parse error."},"id":null,"jsonrpc":"2.0"})";

  struct Reader {
    std::string name;
    // The outcome for a text nested `depth` deep.
    std::function<std::string(std::size_t depth)> run;
    // What it gives up to the limit and past it.
    std::string within, past;
  };
  const Reader readers[] = {
      {"local model list",
       [&](std::size_t d) {
         local.on("GET", "/api/tags",
                  support::Reply::text(nested(d, 1, R"({"models":[],"x":)", "}"), 200,
                                       "application/json"));
         return answer("list_models", {});
       },
       "<ok> []",
       "Unexpected reply from Ollama: recursion limit exceeded: more than 128 nested arrays and "
       "objects"},
      {"provider model list",
       [&](std::size_t d) {
         cloud.on("GET", "/models",
                  support::Reply::text(nested(d, 1, R"({"data":[{"id":"a"}],"x":)", "}"), 200,
                                       "application/json"));
         providers::forget_models(providers::cache_key("p", cloud.base_url()));
         return answer("provider_models", {{"id", "p"}});
       },
       R"(<ok> ["a"])", "Prov sent a model list that is not JSON."},
      {"local chat stream",
       [&](std::size_t d) {
         local.on("POST", "/api/chat",
                  support::Reply::text(
                      nested(d, 1, R"({"message":{"content":"x"},"done":true,"x":)", "}\n"), 200,
                      "application/x-ndjson"));
         return chat("m");
       },
       "[token x][done]", "[error Ollama closed the connection before the reply finished.]"},
      {"cloud chat stream",
       [&](std::size_t d) {
         cloud.on("POST", "/chat/completions",
                  support::Reply::text(
                      nested(d, 3, R"(data: {"choices":[{"delta":{"content":"x"},"x":)", "}]}\n\n"),
                      200, "text/event-stream"));
         return chat("p::m");
       },
       "[token x][error Prov closed the connection before the reply finished.]",
       "[error Prov closed the connection before the reply finished.]"},
      {"call arguments, then set_setting",
       [&](std::size_t d) {
         const std::string text = nested(d, 1, R"({"key":"deep","value":)", "}");
         auto args = types::parse_strict(text);
         if (!args) return args.error();
         auto stored = env.call("set_setting", std::move(*args));
         if (!stored) return stored.error();
         auto read = env.call("get_setting", {{"key", "deep"}});
         return read && types::dump(*read) == text.substr(22, text.size() - 23)
                    ? std::string("stored")
                    : std::string("lost");
       },
       "stored", "recursion limit exceeded: more than 128 nested arrays and objects"},
      {"library tool server, deep id",
       [&](std::size_t d) {
         auto reply = tools.handle(nested(d, 1, R"({"jsonrpc":"2.0","method":"ping","id":)", "}"));
         return reply == parse_error ? "parse error" : "read";
       },
       "read", "parse error"},
      {"library tool server, deep params",
       [&](std::size_t d) {
         auto reply = tools.handle(
             nested(d, 1, R"({"jsonrpc":"2.0","method":"tools/list","id":1,"params":)", "}"));
         return reply == parse_error ? "parse error" : "read";
       },
       "read", "parse error"},
  };
  for (const auto& reader : readers)
    for (std::size_t depth : {10, 127, 128, 129, 1'000, 100'000, 1'000'000}) {
      const std::string& want = depth <= types::kMaxDepth ? reader.within : reader.past;
      EXPECT_EQ(reader.run(depth), want) << reader.name << ", " << depth << " deep";
    }
}

} // namespace
