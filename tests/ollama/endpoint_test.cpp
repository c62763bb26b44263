/*
 * Reads the stored server address, tidies or refuses it, and shows what the calls built on it do
 * with a refused one. The first test runs a table of stored values through the reader, each in its
 * own application state. The second sends one bad address through the status, list and details
 * calls, then repairs the setting and expects a working connection.
 */
#include "ollama/endpoint.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/test_app.h"

namespace {

using support::Json;

TEST(Endpoint, ReadsTheSettingOrTheDefault) {
  struct Case {
    std::optional<Json> stored;
    std::string want; // the address, or the error sentence
  };
  const std::string scheme = "\": it must start with http:// or https://";
  const std::string host = "\": missing or malformed host";
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      {" \t ", "http://127.0.0.1:11434"},
      {11434, "http://127.0.0.1:11434"},
      {"  https://10.0.0.5:11434/  ", "https://10.0.0.5:11434"},
      {"http://10.0.0.5:11434///", "http://10.0.0.5:11434"},
      {"localhost:11434", "Invalid Ollama endpoint \"localhost:11434" + scheme},
      {"HTTP://10.0.0.5", "Invalid Ollama endpoint \"HTTP://10.0.0.5" + scheme},
      {"///", "Invalid Ollama endpoint \"///" + scheme},
      {" http:// ", "Invalid Ollama endpoint \" http:// " + host},
      {"http:///api", "Invalid Ollama endpoint \"http:///api" + host},
      {"http://10.0.0.5 :11434", "Invalid Ollama endpoint \"http://10.0.0.5 :11434" + host},
  };
  for (const auto& c : cases) {
    support::TestApp t;
    // nullopt leaves the setting unset, a case apart from an empty string or a number, though all
    // three give the default.
    if (c.stored) t.set("endpoint", *c.stored);
    auto got = ollama::endpoint(t.app);
    EXPECT_EQ(got ? *got : got.error(), c.want) << (c.stored ? c.stored->dump() : "unset");
  }
}

TEST(Endpoint, InvalidSettingSendsNothing) {
  support::TestApp t;
  support::FakeOllama server;
  t.set("endpoint", "localhost:1");
  const std::string sentence =
      "Invalid Ollama endpoint \"localhost:1\": it must start with http:// or https://";
  auto status = ollama::status_core(t.app);
  // A refused setting still reports an endpoint, namely the default address, next to the error.
  EXPECT_EQ(types::to_json(status), Json({{"connected", false},
                                          {"version", nullptr},
                                          {"endpoint", "http://127.0.0.1:11434"},
                                          {"error", sentence}}));
  EXPECT_EQ(ollama::list_models_core(t.app).error(), sentence);
  EXPECT_EQ(ollama::model_details_core(t.app, "m").error(), sentence);

  t.set("endpoint", server.url() + "/");
  server.version("0.9.0");
  status = ollama::status_core(t.app);
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.endpoint, server.url());
  EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
