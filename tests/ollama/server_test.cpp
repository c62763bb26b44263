/*
 * Exercises the calls to the local server, each given a client and an address, against a fake one.
 * Status, model list and model details are read from replies that are complete, partly malformed
 * or not JSON at all, and the tests fix which faults are tolerated and which become an error
 * sentence. Two parts need no server: turning an HTTP status and body into a sentence, and
 * deciding from capabilities and family whether a model writes text.
 */
#include "ollama/server.h"

#include <gtest/gtest.h>

#include "ollama/errors.h"
#include "support/fake_server.h"
#include "types/record.h"

namespace {

using namespace std::chrono_literals;
using support::Json;
using support::Reply;

TEST(HttpErr, DetailFromErrorStringOrTrimmedBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The detail is the "error" string if there is one, otherwise the trimmed body. So {"error":5}
  // is shown whole, because 5 is not a string, while an empty error string or a blank body leaves
  // only the status.
  const Case cases[] = {
      {404, R"({"error":"model 'x' not found"})",
       "Ollama: model 'x' not found (HTTP 404 Not Found)"},
      {500, "", "Ollama returned HTTP 500 Internal Server Error"},
      {500, " \n\t", "Ollama returned HTTP 500 Internal Server Error"},
      {500, R"({"error":5})", R"(Ollama: {"error":5} (HTTP 500 Internal Server Error))"},
      {400, "  plain words \n", "Ollama: plain words (HTTP 400 Bad Request)"},
      {400, R"({"error":""})", "Ollama returned HTTP 400 Bad Request"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ollama::http_err(c.status, c.body), c.want) << c.body;

  // "ü" takes two bytes in UTF-8, so this is 2000 bytes long. The 600 bytes kept below are 300
  // whole characters, and the two leading blanks do not count towards them.
  std::string long_body;
  for (int i = 0; i < 1000; ++i)
    long_body += "ü";
  EXPECT_EQ(ollama::http_err(502, "  " + long_body),
            "Ollama: " + long_body.substr(0, 600) + " (HTTP 502 Bad Gateway)");
}

struct OllamaTest : testing::Test {
  net::Client client;
  support::FakeOllama server;
};

TEST_F(OllamaTest, StatusReadsTheVersion) {
  server.version("0.5.1");
  auto status = ollama::status_at(client, server.url());
  EXPECT_EQ(types::dump(types::to_json(status)),
            R"({"connected":true,"version":"0.5.1","endpoint":")" + server.url() +
                R"(","error":null})");

  // Valid JSON without a usable version means not connected, but gives no error sentence either.
  for (Reply reply : {Reply::json({{"v", 1}}), Reply::json(Json::array({"0.1"}))}) {
    server.on("GET", "/api/version", reply);
    status = ollama::status_at(client, server.url());
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_EQ(status.error, std::nullopt);
  }
  server.on("GET", "/api/version", Reply::text("nope"));
  status = ollama::status_at(client, server.url());
  // rfind with position 0 tests for a prefix; the rest of the sentence is the parser's own text
  // and is left open.
  EXPECT_EQ(status.error.value_or("").rfind("Unexpected reply from " + server.url() + ": ", 0), 0u);
  server.on("GET", "/api/version", Reply::text("", 500));
  EXPECT_EQ(ollama::status_at(client, server.url()).error,
            "Ollama returned HTTP 500 Internal Server Error");
}

// Status reports the failed connection inside its result, while the list and the details return
// the same sentence as their error.
TEST_F(OllamaTest, NothingListening) {
  const std::string url = server.url();
  server.stop();
  auto status = ollama::status_at(client, url);
  const std::string sentence = "Could not connect to Ollama at " + url + ". Is it running?";
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.endpoint, url);
  EXPECT_EQ(status.error, sentence);
  EXPECT_EQ(ollama::list_models_at(client, url).error(), sentence);
  EXPECT_EQ(ollama::model_details_at(client, url, "m").error(), sentence);
}

TEST_F(OllamaTest, AServerThatNeverAnswersTimesOutInAboutFiveSeconds) {
  server.on("GET", "/api/tags", Reply::hang());
  const auto start = std::chrono::steady_clock::now();
  auto models = ollama::list_models_at(client, server.url());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(models.error(), "Ollama at " + server.url() + " did not respond in time.");
  // The lower bound shows that the call really waited for its limit instead of failing early; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
}

TEST_F(OllamaTest, ListBuildsModelInfo) {
  // The entry without a name is dropped. A size that is negative, fractional or written with an
  // exponent becomes 0, and even 1e3 counts as fractional because it is parsed as a floating-point
  // number. A family that is not a string becomes null.
  server.tags(Json::parse(R"([
    {"name":"qwen3:8b","size":5200000000,"modified_at":"2025-01-01T00:00:00Z",
     "details":{"family":"qwen3","parameter_size":"8.2B","quantization_level":"Q4_K_M"}},
    {"size":1},
    {"name":"neg","size":-5},
    {"name":"frac","size":1.5,"details":{"family":3}},
    {"name":"exp","size":1e3}
  ])"));
  auto models = ollama::list_models_at(client, server.url());
  ASSERT_TRUE(models) << models.error();
  Json j = types::record::write_value(*models);
  EXPECT_EQ(
      j.dump(),
      R"([{"name":"qwen3:8b","size":5200000000,"modified_at":"2025-01-01T00:00:00Z","family":"qwen3","parameter_size":"8.2B","quantization":"Q4_K_M"},)"
      R"({"name":"neg","size":0,"modified_at":"","family":null,"parameter_size":null,"quantization":null},)"
      R"({"name":"frac","size":0,"modified_at":"","family":null,"parameter_size":null,"quantization":null},)"
      R"({"name":"exp","size":0,"modified_at":"","family":null,"parameter_size":null,"quantization":null}])");

  // A missing list, or one that is not an array, means no models rather than an error; only a body
  // that is not JSON fails.
  for (Reply reply : {Reply::json(Json::object()), Reply::json({{"models", "x"}})}) {
    server.on("GET", "/api/tags", reply);
    auto empty = ollama::list_models_at(client, server.url());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  server.on("GET", "/api/tags", Reply::text("<html>"));
  EXPECT_EQ(ollama::list_models_at(client, server.url())
                .error()
                .rfind("Unexpected reply from Ollama: ", 0),
            0u);
}

TEST_F(OllamaTest, DetailsAskForTheNameUnchanged) {
  // The context length is null because the llama entry is 40960.0 and not an integer, and the 8192
  // of the other key does not step in. The capability 3 is dropped for not being a string, and the
  // license is its first line that is not blank, trimmed.
  server.show(Json::parse(R"({
    "capabilities":["completion",3,"tools"],
    "model_info":{"zeta.context_length":8192,"llama.context_length":40960.0,"general.architecture":"llama"},
    "license":"\n  \r\n  Apache License 2.0  \r\nmore"
  })"));
  auto details = ollama::model_details_at(client, server.url(), " qwen3 ");
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ(
      types::dump(types::to_json(*details)),
      R"({"name":" qwen3 ","capabilities":["completion","tools"],"context_length":null,"license":"Apache License 2.0"})");
  // The blanks around the name are sent as they are.
  EXPECT_EQ(server.last().json().dump(), R"({"model":" qwen3 "})");

  server.show(Json::parse(
      R"({"model_info":{".context_length":4096,"b.context_length":1},"license":" \n "})"));
  details = ollama::model_details_at(client, server.url(), "m");
  // A key with nothing before the dot is accepted too, and its 4096 is taken rather than the 1 of
  // the other key.
  EXPECT_EQ(details->context_length, 4096u);
  EXPECT_EQ(details->license, std::nullopt);

  // JSON of the wrong shape gives empty details, not an error.
  server.show(Json::array());
  EXPECT_EQ(types::dump(types::to_json(*ollama::model_details_at(client, server.url(), "m"))),
            R"({"name":"m","capabilities":[],"context_length":null,"license":null})");

  server.on("POST", "/api/show", Reply::json({{"error", "model 'm' not found"}}, 404));
  EXPECT_EQ(ollama::model_details_at(client, server.url(), "m").error(),
            "Ollama: model 'm' not found (HTTP 404 Not Found)");
}

// What the server tells of a local model's text output.
TEST(TextOutput, CapabilitiesFirstThenFamily) {
  using Caps = std::optional<std::vector<std::string>>;
  using Family = std::optional<std::string>;
  struct Case {
    Caps capabilities;
    Family family;
    std::optional<bool> text;
  };
  // If capabilities are given they decide alone: "completion" means text even for a bert family,
  // and an empty list means none. Without them, a family containing "bert" in any case, as in
  // "xlm-roberta", means no text. Everything else stays unknown, which is nullopt and not false.
  const Case cases[] = {
      {Caps{{"completion", "tools"}}, "nomic-bert", true},
      {Caps{{"embedding"}}, "qwen3", false},
      {Caps{std::vector<std::string>{}}, std::nullopt, false},
      {std::nullopt, "nomic-bert", false},
      {std::nullopt, "BERT", false},
      {std::nullopt, "xlm-roberta", false},
      {std::nullopt, "gemma3", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ollama::text_output(c.capabilities, c.family), c.text)
        << c.family.value_or("no family");

  // A missing list has to stay apart from an empty one, since text_output() falls back to the
  // family only for the former.
  EXPECT_EQ(ollama::capabilities_of(Json{{"license", "x"}}), std::nullopt);
  EXPECT_EQ(ollama::capabilities_of(Json{{"capabilities", {"embedding", 3}}}),
            (std::vector<std::string>{"embedding"}));
}

} // namespace
