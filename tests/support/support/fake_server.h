// Scripted HTTP servers on 127.0.0.1 for tests: a generic one and the two
// model servers the program talks to (the local model server and an
// OpenAI-compatible provider).
//
// Script a reply per method and path before the code under test sends:
//
//   support::FakeOpenAi ai("/v1");               // base path of the provider
//   ai.completion(support::FakeOpenAi::text_reply("hi"));
//   ai.on("POST", "/v1/chat/completions", support::Reply::json(err, 429).header("Retry-After",
//   "30")); ai.on("GET", "/v1/models", support::Reply::hang());   // accept and never answer
//   ... call the code with ai.base_url() ...
//   EXPECT_EQ(ai.last().json()["model"], "gpt-4o");
//
// Replies scripted for one route are used once each, in order; the last one
// then answers every further request until a new reply is scripted for it. An unscripted route
// answers 404 with
// {"error":"no reply scripted for METHOD PATH"}. Every request is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  // Body pieces. More than one piece, a chunk delay or a stall send the body
  // with chunked transfer encoding, one piece at a time.
  std::vector<std::string> chunks;
  Millis delay{0};            // before the head is sent
  Millis chunk_delay{0};      // before each piece after the first
  bool never_respond = false; // read the request, then hold it until the server stops
  bool stall = false;         // after the pieces, keep the stream open until the server stops
  std::size_t last_times = 1; // how often the last piece is sent (long bodies without their memory)

  static Reply json(const Json& body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  // One JSON object per line (the local model server's streams).
  static Reply ndjson(const std::vector<Json>& lines);
  // Server-sent events: "data: {json}\n\n" per event, then "data: [DONE]\n\n" when `done`.
  static Reply sse(const std::vector<Json>& events, bool done = true);
  static Reply hang();

  Reply& header(std::string name, std::string value);
  // Re-cuts the body into pieces of at most `bytes` bytes.
  Reply& split(std::size_t bytes);
  Reply& wait(Millis before_head);
  Reply& pace(Millis between_chunks);
  Reply& then_stall();
  Reply& repeat_last(std::size_t times);
};

// One part of a multipart/form-data request.
struct FormPart {
  std::string name;
  std::string filename; // empty for a text part
  std::string content_type;
  std::string content;
};

struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // empty for a multipart/form-data request, whose parts are in `form`
  // Parts by name in byte order; parts of one name in the order sent.
  std::vector<FormPart> form = {};
  std::string query = {}; // "a=1&b=2" as received, without the "?"
  std::optional<std::string> header(std::string_view name) const; // ASCII case ignored
  Json json() const; // the body parsed; throws when it is not JSON
};

class FakeServer {
public:
  FakeServer();
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const; // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  void on(const std::string& method, const std::string& path, Reply reply);
  // Answers a route from each request, once its scripted replies (if any)
  // are used up.
  using Handler = std::function<Reply(const Received&)>;
  void on_each(const std::string& method, const std::string& path, Handler handler);
  std::vector<Received> requests() const;
  Received last() const; // throws when nothing arrived
  std::size_t count(const std::string& method, const std::string& path) const;
  // Streamed replies whose client went away before their end.
  std::size_t dropped() const;
  // Releases held requests and stops listening; the destructor calls it.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// How the fake local server answers /api/embed: `dim` floats per input text,
// made from the text's words (one hashed bucket per lower-cased word, so texts
// sharing words point the same way); a status other than 200 answers
// {"error": error} instead.
struct EmbedScript {
  std::size_t dim = 64;
  int status = 200;
  std::string error = {};
  Millis delay{0};
};

// The local model server's API: /api/version, /api/tags, /api/show, /api/chat,
// /api/pull, /api/delete, /api/embed.
class FakeOllama : public FakeServer {
public:
  void embed(EmbedScript script = {});
  // The deterministic vector of one text (before the server's caller
  // normalises it).
  static std::vector<float> embedding(const std::string& text, std::size_t dim);
  void version(const std::string& version);
  void tags(const Json& models); // {"models": models}
  void show(const Json& reply);
  void chat(const std::vector<Json>& lines); // NDJSON stream
  void pull(const std::vector<Json>& lines); // NDJSON stream
  void deleted();                            // 200, empty body
  // Whole (not streamed) /api/chat replies: one structured tool call, or text.
  static Json call_reply(const std::string& name, const Json& arguments);
  static Json text_reply(const std::string& content);
  // A whole /api/chat answer that asks for one write_file call of `path`
  // with the content "hi".
  static Json write_file_reply(const std::string& path) {
    return call_reply("write_file", {{"path", path}, {"content", "hi"}});
  }
};

// An OpenAI-compatible provider under a base path ("" or "/v1").
class FakeOpenAi : public FakeServer {
public:
  explicit FakeOpenAi(std::string base_path = "");
  std::string base_url() const { return url() + base_path_; }
  void completion(Reply reply);                     // POST {base}/chat/completions
  void completion(const Json& reply);               // 200 with that body
  void stream(const std::vector<Json>& chunks);     // SSE chat-completion chunks
  void models(const std::vector<std::string>& ids); // GET {base}/models, {"data":[{"id":..}]}
  void images(Reply reply);                         // POST {base}/images/generations
  void edits(Reply reply);                          // POST {base}/images/edits (multipart)
  // {"data":[{"b64_json": ...}, ...]}
  static Json b64_images(const std::vector<std::string>& base64);
  // {"choices":[{"message":{"role":"assistant","content":content}}],"usage":{...}}
  static Json text_reply(const std::string& content);

private:
  std::string base_path_;
};

// A Stable Diffusion WebUI-style local image server (/sdapi/v1/...).
class FakeSdWebUi : public FakeServer {
public:
  void models(const Json& list);    // GET sd-models
  void options(const Json& values); // GET options
  // POST txt2img and img2img: {"images": [...]} of Base64 texts (data URLs allowed).
  void draws(const std::vector<std::string>& base64);
  void draws(Reply reply);
  void progress(const Json& reply); // GET progress
  void interrupt();                 // POST interrupt: 200
  static constexpr const char* kTxt2Img = "/sdapi/v1/txt2img";
  static constexpr const char* kImg2Img = "/sdapi/v1/img2img";
};

// Gemini's generateContent under a version path ("/v1beta").
class FakeGemini : public FakeServer {
public:
  explicit FakeGemini(std::string version = "/v1beta");
  std::string base_url() const { return url() + version_; }
  std::string path(const std::string& model) const; // {version}/models/{model}:generateContent
  void generate(const std::string& model, Reply reply);
  // One candidate whose one part is an inline image.
  static Json image_reply(const std::string& base64, const std::string& mime = "image/png");

private:
  std::string version_;
};

} // namespace support
