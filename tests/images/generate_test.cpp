/*
 * Tests image generation below the command layer, from request checks to the images returned. Two
 * fixtures pair a fake server with a client and a target and pass a generation request to the same
 * entry point: one for local servers, one templated over the cloud fakes. Tests script replies
 * first, run, then inspect both the result and the recorded requests. The tests in between call
 * the helpers directly: sizes, ratios, validation, input loading, and decoding and scaling of
 * pixels.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include "images/generate.h"
#include "images/pixels.h"
#include "images/transport.h"
#include "support/fake_server.h"
#include "support/jpeg.h"
#include "support/temp_dir.h"

namespace {

using types::Json;

// Begins with a PNG signature but has no valid chunks, so it passes for a PNG by content and
// cannot be decoded.
const std::string kPng = "\x89PNG\r\n\x1a\npixels";

// A flat image makes results easy to check, since correct scaling or lossless coding must return
// 200 in each byte. The cast comes first so that the product is computed in size_t and not in 32
// bits.
images::Rgb solid(std::uint32_t w, std::uint32_t h) {
  images::Rgb image{.width = w, .height = h};
  image.pixels.assign(static_cast<std::size_t>(w) * h * 3, 200);
  return image;
}

// Width, height and format of a PNG, read back through libpng.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> png_shape(const std::string& bytes) {
  png_image image;
  // libpng's simplified API expects a zeroed struct with the version set before reading begins. A
  // failure returns zeros, which match no expected shape.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {0, 0, 0};
  auto shape = std::tuple{image.width, image.height, image.format};
  // Beginning a read allocates state that finishing the read would release; since the pixels are
  // not read here, it has to be freed by hand.
  png_image_free(&image);
  return shape;
}

// Must stay below kPng, because objects at namespace scope are initialised in the order they are
// defined within a file. The data URL prefix also checks that replies are accepted in this form
// and not just as bare base64.
const std::vector<std::string> kDrawn = {"data:image/png;base64," + images::encode_base64(kPng)};

// The server is declared first so that it is running when the constructor copies its URL into the
// target. "Draw" is the name that error texts quote.
struct Local {
  support::FakeSdWebUi sd;
  net::Client client;
  images::Target target{.kind = images::Kind::SdWebUi, .provider_name = "Draw"};
  Local() { target.base_url = sd.url(); }
  // The defaults bind references to temporaries, which live until the calling expression ends.
  // That is long enough because the result holds its own images.
  std::expected<images::Generated, std::string>
  run(std::string_view model, std::optional<std::string_view> ratio, std::uint32_t count = 1,
      const images::LocalOptions& options = {}, const std::vector<images::Input>& inputs = {}) {
    return images::generate_with(client, {.target = target,
                                          .model = model,
                                          .prompt = "a cat",
                                          .inputs = inputs,
                                          .options = options,
                                          .aspect_ratio = ratio,
                                          .count = count});
  }
};

TEST(LocalGenerate, SizesSeedsAndModelOverride) {
  Local l;
  // These options hold no width or height, so the base size comes from the model name: 1024 for an
  // SDXL model, and 1344 × 768 at 16:9.
  l.sd.options({{"sd_model_checkpoint", "x"}});
  l.sd.draws(kDrawn);
  auto out =
      l.run("sdxl-base", "16:9", 2, {.seed = 4294967295LL, .negative_prompt = "   ", .steps = 20});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->images.size(), 2u);
  EXPECT_EQ(out->images[0].data, kPng);
  EXPECT_EQ(out->images[0].mime, "image/png");
  auto posts = l.sd.requests();
  // One GET for the options precedes the two posts, which is why the bodies are read from indexes
  // 1 and 2.
  ASSERT_EQ(posts.size(), 3u);
  Json first = posts[1].json(), second = posts[2].json();
  EXPECT_EQ(first["width"], 1344);
  EXPECT_EQ(first["height"], 768);
  EXPECT_EQ(first["override_settings"], Json({{"sd_model_checkpoint", "sdxl-base"}}));
  EXPECT_EQ(first["seed"], 4294967295LL);
  EXPECT_EQ(second["seed"], 0);
  EXPECT_EQ(first["steps"], 20);
  EXPECT_FALSE(first.contains("negative_prompt"));
  // Several images are made by repeating the request with the next seed, not by asking the server
  // for a larger batch.
  EXPECT_EQ(first["n_iter"], 1);

  // No ratio: no options request and no size; "default" overrides nothing.
  Local plain;
  plain.sd.draws(kDrawn);
  ASSERT_TRUE(plain.run("default", std::nullopt, 1, {.seed = -1}));
  EXPECT_EQ(plain.sd.count("GET", "/sdapi/v1/options"), 0u);
  Json body = plain.sd.last().json();
  EXPECT_FALSE(body.contains("width"));
  EXPECT_FALSE(body.contains("override_settings"));
  // The value for a random seed is passed on unchanged, so the server makes the choice.
  EXPECT_EQ(body["seed"], -1);
}

TEST(LocalGenerate, Img2ImgSendsAResizedRgbPng) {
  Local l;
  // A size reported by the server outranks the model name: "sdxl" alone would give a base of 1024,
  // yet the result is 512 × 512.
  l.sd.options({{"width", 512}, {"height", 512}});
  l.sd.draws(kDrawn);
  // Neither the size nor the shape matches the target, so the image sent must have been resized.
  images::Rgb source = solid(300, 200);
  auto png = images::encode_png(source);
  ASSERT_TRUE(png);
  auto out = l.run("sdxl", "1:1", 1, {}, {{.mime = "image/png", .data = *png, .name = "in.png"}});
  ASSERT_TRUE(out) << out.error();
  Json body = l.sd.last().json();
  ASSERT_EQ(body["init_images"].size(), 1u);
  auto sent = images::decode(body["init_images"][0].get<std::string>());
  ASSERT_TRUE(sent);
  // The format check also proves that the PNG carries no alpha channel.
  EXPECT_EQ(png_shape(*sent), std::tuple(512u, 512u, static_cast<std::uint32_t>(PNG_FORMAT_RGB)));
  EXPECT_EQ(body["width"], 512);

  // Two inputs are refused before any request.
  Local two;
  // The local path takes a single input image, and the empty request list shows that not even the
  // options are fetched first.
  std::vector<images::Input> inputs(2, {.mime = "image/png", .data = *png, .name = "a.png"});
  EXPECT_EQ(two.run("m", std::nullopt, 1, {}, inputs).error(),
            "Local models edit one image at a time. Remove the extra input images.");
  EXPECT_TRUE(two.sd.requests().empty());
}

TEST(LocalGenerate, KeepsImagesBeforeAFailureAndReportsAFirstFailure) {
  Local l;
  l.sd.draws(kDrawn);
  // Queued behind the successful reply, this one answers the second post and goes on answering
  // later ones until another reply is scripted.
  l.sd.on("POST", support::FakeSdWebUi::kTxt2Img,
          support::Reply::json({{"detail", "CUDA out of memory"}}, 500));
  // Three images are asked for. The first succeeds, the second fails and the third is not
  // requested, so the call returns one image and two posts were made.
  auto out = l.run("m", std::nullopt, 3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->images.size(), 1u);
  EXPECT_EQ(l.sd.count("POST", "/sdapi/v1/txt2img"), 2u);
  // With no image gathered yet, the same server error fails the call. Its text is recognised as a
  // memory problem and gains advice.
  EXPECT_EQ(l.run("m", std::nullopt).error(),
            "Draw ran out of memory: CUDA out of memory. Try a smaller aspect ratio or a lighter "
            "model.");
  // A successful reply with an empty image list counts as a failure.
  l.sd.draws(std::vector<std::string>{});
  EXPECT_EQ(l.run("m", std::nullopt).error(), "Draw returned no image.");
  // A line break in the model id is refused.
  EXPECT_EQ(l.run("bad\nname", std::nullopt).error(), "Invalid image model id.");
}

TEST(LocalSize, BaseAndRatio) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // The results fit width = base × √ratio and height = base / √ratio, each rounded to a multiple
  // of 64. For 16:9 at 1024 that is 1365.3 and 768, giving 1344 × 768, so the area stays near
  // base² while the ratio is only approximate.
  EXPECT_EQ(images::local_size(16.0 / 9, 1024), P(1344, 768));
  EXPECT_EQ(images::local_size(1, 1024), P(1024, 1024));
  EXPECT_EQ(images::local_size(9.0 / 16, 512), P(384, 704));
  EXPECT_EQ(images::local_size(21.0 / 9, 768), P(1152, 512));
  // An extreme ratio runs into the bounds: about 2547 × 26 before limiting becomes 2048 × 128.
  EXPECT_EQ(images::local_size(99, 256), P(2048, 128));
  // Names are matched without regard to case. When a name holds both "v1" and "xl", the smaller
  // base wins, and a name with no known marker gets 768.
  EXPECT_EQ(images::base_for_model("MySDXL"), 1024u);
  EXPECT_EQ(images::base_for_model("sd_v1-xl"), 512u);
  EXPECT_EQ(images::base_for_model("plain"), 768u);
  EXPECT_EQ(images::base_for_model("default"), 768u);
}

TEST(Ratios, OkAndParse) {
  // This check looks at form alone, one or two digits on either side of a colon, so "0:0" passes.
  for (std::string_view good : {"16:9", "1:1", "0:0", "99:01"})
    EXPECT_TRUE(images::ratio_ok(good)) << good;
  for (std::string_view bad : {"100:1", "1.5:1", "1:2:3", ":1", "1:", "a:b", ""})
    EXPECT_FALSE(images::ratio_ok(bad)) << bad;
  // Parsing yields width divided by height. It accepts decimals that the form check refuses, but
  // rejects 0:0, which has no quotient, and leading spaces.
  EXPECT_DOUBLE_EQ(images::parse_ratio("3:2").value(), 1.5);
  EXPECT_DOUBLE_EQ(images::parse_ratio("1.5:1").value(), 1.5);
  EXPECT_FALSE(images::parse_ratio("0:0"));
  EXPECT_FALSE(images::parse_ratio(" 1:1"));
}

TEST(Validate, FirstFailureWins) {
  auto check = [](types::ImageRequest r) {
    auto v = images::validate(r);
    return v ? std::string("ok") : v.error();
  };
  const types::ImageRequest ok{.provider_id = "p", .model = "m", .prompt = "x", .count = 1};
  // Changes a copy of the valid request, so a case differs from it just in the fields it sets.
  auto with = [&](auto change) {
    types::ImageRequest r = ok;
    change(r);
    return check(r);
  };
  EXPECT_EQ(check(ok), "ok");
  // Both fields are invalid, and the message shows that the prompt is checked before the count.
  EXPECT_EQ(with([](auto& r) {
              r.prompt = " \n";
              r.count = 9;
            }),
            "Write a prompt first.");
  EXPECT_EQ(with([](auto& r) { r.count = 5; }), "Count must be between 1 and 4.");
  EXPECT_EQ(with([](auto& r) { r.model = std::string(201, 'm'); }), "Choose an image model.");
  // 0x7F is the DEL control character, refused in a model id although the length is fine.
  EXPECT_EQ(with([](auto& r) { r.model = "a\x7f"; }), "Choose an image model.");
  EXPECT_EQ(with([](auto& r) { r.steps = 151; }), "Steps must be between 1 and 150.");
  // 4294967296 is 2^32, one more than fits in 32 unsigned bits; -2 is one below the value that
  // means random.
  EXPECT_EQ(with([](auto& r) { r.seed = 4294967296LL; }),
            "Seed must be -1 (random) or a number up to 4294967295.");
  EXPECT_EQ(with([](auto& r) { r.seed = -2; }),
            "Seed must be -1 (random) or a number up to 4294967295.");
  EXPECT_EQ(with([](auto& r) { r.negative_prompt = std::string(2001, 'n'); }),
            "The negative prompt is too long.");
  EXPECT_EQ(with([](auto& r) { r.aspect_ratio = "4:3:1"; }),
            "\"4:3:1\" is not a valid aspect ratio.");
}

TEST(LoadInputs, ChecksNamesSizesAndContent) {
  support::TempDir dir;
  // An upper-case extension is accepted, and the JPEG bytes decide the type in spite of it.
  support::write_file(dir / "shot.PNG", "\xFF\xD8\xFFjpeg");
  // One byte more than 20 × 1024 × 1024.
  support::write_file(dir / "big.jpg", std::string(20971521, 'x'));
  auto loaded = images::load_inputs({(dir / "shot.PNG").string()});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)[0].mime, "image/jpeg");
  EXPECT_EQ((*loaded)[0].name, "shot.PNG");
  const std::string big = (dir / "big.jpg").string();
  EXPECT_EQ(images::load_inputs({big}).error(), big + " is larger than 20 MB.");
  // No such file exists, so the extension is judged before any read. A bare ".png" is a file name
  // without an extension and is refused in the same way.
  EXPECT_EQ(images::load_inputs({"a.gif"}).error(), "a.gif is not a PNG, JPEG or WebP image.");
  EXPECT_EQ(images::load_inputs({".png"}).error(), ".png is not a PNG, JPEG or WebP image.");
  EXPECT_TRUE(
      images::load_inputs({"/nope/x.png"}).error().starts_with("Cannot read /nope/x.png: "));
  // A single one of these files would fail on size, so this message shows that the number of files
  // is checked first.
  EXPECT_EQ(images::load_inputs(std::vector<std::string>(9, big)).error(),
            "At most 8 input images are allowed.");
}

// The encoder asks for one row at a time; row y starts y × width × 3 bytes into the tightly packed
// pixels.
std::string jpeg_of(const images::Rgb& image) {
  return support::encode_jpeg(image.width, image.height, [&](std::uint32_t y, std::uint8_t* row) {
    std::copy_n(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3,
                image.width * 3, row);
  });
}

TEST(Pixels, DecodesEachFormat) {
  const images::Rgb source = solid(64, 48);
  auto from_jpeg = images::decode_rgb(jpeg_of(source));
  ASSERT_TRUE(from_jpeg) << from_jpeg.error();
  EXPECT_EQ(from_jpeg->width, 64u);
  // JPEG is lossy, so the value may drift by up to 3.
  EXPECT_NEAR(from_jpeg->pixels[100], 200, 3);
  // The second argument is the smallest size the caller can use, which lets the JPEG be reduced
  // while it is decoded. A minimum width of 17 rules out the quarter size of 16, so the next step
  // up, half size, gives 32.
  auto reduced = images::decode_rgb(jpeg_of(source), images::Size{16, 12});
  EXPECT_EQ(reduced->width, 16u); // 1/4 still covers 16 × 12
  EXPECT_EQ(reduced->height, 12u);
  EXPECT_EQ(images::decode_rgb(jpeg_of(source), images::Size{17, 12})->width, 32u);
  std::uint8_t* webp = nullptr;
  // The encoder allocates the output buffer. The bytes are copied into a string for decoding, and
  // the buffer must then go back through WebPFree.
  const std::size_t size = WebPEncodeLosslessRGB(source.pixels.data(), 64, 48, 64 * 3, &webp);
  auto from_webp = images::decode_rgb(std::string(reinterpret_cast<char*>(webp), size));
  WebPFree(webp);
  ASSERT_TRUE(from_webp) << from_webp.error();
  // Lossless coding allows an exact comparison, as does the PNG round trip below.
  EXPECT_EQ(from_webp->pixels, source.pixels);
  EXPECT_EQ(images::decode_rgb(*images::encode_png(source))->pixels, source.pixels);
}

TEST(Pixels, RefusesHugeAndUnreadableInputs) {
  EXPECT_EQ(images::decode_rgb("nothing").error(),
            "Could not read the input image. Use a PNG, JPEG or WebP file.");
  // A valid PNG header that claims 10000 × 8000 pixels, refused before decoding.
  images::Rgb tiny = solid(1, 1);
  std::string png = *images::encode_png(tiny);
  // Writes a big-endian value, the byte order PNG uses for its header fields and checksums.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      png[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // In a PNG the width is at byte 16, the height at 20 and the header checksum at 29. That
  // checksum covers 17 bytes from offset 12: the four-letter chunk type and 13 bytes of data. It
  // has to be recomputed after an edit, or the header would be rejected as corrupt before its size
  // was considered.
  put32(16, 10000);
  put32(20, 8000);
  put32(29,
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  EXPECT_EQ(images::decode_rgb(png).error(), "The input image is larger than 64 megapixels.");
  // 10000 × 6400 is 64,000,000, so a megapixel counts as a million pixels and the limit itself is
  // allowed.
  put32(20, 6400); // exactly 64 megapixels passes the check (and then fails on the data)
  put32(29,
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  EXPECT_EQ(images::decode_rgb(png).error(),
            "Could not read the input image. Use a PNG, JPEG or WebP file.");
  // Neither side shrinks by a whole factor, so the filter must weigh partial pixels; the weights
  // have to sum to one for the flat value to survive.
  images::Rgb scaled = images::resize_lanczos3(solid(40, 30), 13, 7);
  EXPECT_EQ(scaled.pixels.size(), 13u * 7 * 3);
  EXPECT_EQ(scaled.pixels[0], 200); // a flat image stays flat
}

const std::string kModel = "gemini-2.5-flash-image";

// Extra constructor arguments go to the fake server, which must exist before the target can take
// its URL. Tests change inputs between runs to switch between generating and editing.
template <class Server> struct Cloud {
  Server server;
  net::Client client;
  images::Target target;
  std::vector<images::Input> inputs;
  template <class... A>
  explicit Cloud(images::Kind kind, A&&... a) : server(std::forward<A>(a)...) {
    target = {.kind = kind,
              .base_url = server.base_url(),
              .key = "key-12345",
              .provider_id = "c",
              .provider_name = "Cloud"};
  }
  // An empty ratio means that the request names none.
  std::expected<images::Generated, std::string> run(std::uint32_t count,
                                                    std::optional<std::string_view> ratio = {}) {
    return images::generate_with(client, {.target = target,
                                          .model = kModel,
                                          .prompt = "a cat",
                                          .inputs = inputs,
                                          .aspect_ratio = ratio,
                                          .count = count});
  }
};

// The declared type can be made to disagree with the bytes, which are a PNG whatever is passed.
Json gemini_image(const std::string& mime = "image/png") {
  return support::FakeGemini::image_reply(images::encode_base64(kPng), mime);
}

TEST(GeminiGenerate, RequestShapeAndPartialSuccess) {
  Cloud<support::FakeGemini> g(images::Kind::Gemini);
  // Two replies are scripted for three requests, so the error answers twice. Unlike the local
  // path, a failure does not stop the remaining requests: three are sent and the one image is
  // kept.
  g.server.generate(kModel, support::Reply::json(gemini_image("image/jpeg")));
  g.server.generate(kModel, support::Reply::json({{"error", "boom"}}, 500));
  g.inputs = {{.mime = "image/webp", .data = "RIFF", .name = "a.webp"}};
  auto out = g.run(3, "16:9");
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->images.size(), 1u);
  EXPECT_EQ(out->images[0].mime, "image/png"); // by content
  {
    auto got = g.server.requests().front();
    // The key travels in the service's own header, and no bearer token is sent beside it.
    EXPECT_EQ(got.header("x-goog-api-key"), "key-12345");
    EXPECT_FALSE(got.header("authorization"));
    // Compares the whole body, so an added field would fail too. The text part comes before the
    // image, and "RIFF" encodes to UklGRg==.
    EXPECT_EQ(got.json(),
              Json::parse(R"({"contents":[{"parts":[{"text":"a cat"},{"inlineData":)"
                          R"({"mimeType":"image/webp","data":"UklGRg=="}}]}],)"
                          R"("generationConfig":{"responseModalities":["TEXT","IMAGE"],)"
                          R"("imageConfig":{"aspectRatio":"16:9"}}})"));
  }
  EXPECT_EQ(g.server.count("POST", g.server.path(kModel)), 3u);
  g.inputs.clear();
  g.server.generate(kModel, support::Reply::json(gemini_image()));
  ASSERT_TRUE(g.run(1));
  // Without a ratio the image settings are left out altogether, not sent empty.
  EXPECT_FALSE(g.server.last().json()["generationConfig"].contains("imageConfig"));
}

TEST(GeminiGenerate, ReadsPartsAndExplainsMissingImages) {
  Cloud<support::FakeGemini> g(images::Kind::Gemini);
  auto reply = [&](Json body) {
    g.server.generate(kModel, support::Reply::json(body));
    return g.run(1);
  };
  // The first candidate mixes plain text, a thought, padded text and an image under snake_case
  // keys. The thought is dropped and the other texts are trimmed and joined by a newline. The
  // second candidate holds a PNG, so the single JPEG in the result shows that the first one was
  // used.
  Json mixed = {
      {"candidates",
       Json::array(
           {{{"content",
              {{"parts", Json::array({{{"text", "first"}},
                                      {{"thought", true}, {"text", "hidden"}},
                                      {{"text", "  second  "}},
                                      {{"thought", false},
                                       {"inline_data",
                                        {{"mime_type", "image/jpeg"},
                                         {"data", images::encode_base64("\xFF\xD8\xFFj")}}}}})}}}},
            {{"content", gemini_image()["candidates"][0]["content"]}}})}};
  auto out = reply(mixed);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->images.size(), 1u);
  EXPECT_EQ(out->images[0].mime, "image/jpeg");
  EXPECT_EQ(out->text_reply, "first\nsecond");

  EXPECT_EQ(reply({{"promptFeedback", {{"blockReason", "SAFETY"}}}}).error(),
            "Cloud blocked this prompt (SAFETY). Try rephrasing it or removing the input image.");
  // Builds a candidate with no image. Without text it has no content at all, which the reader must
  // tolerate.
  auto finish = [&](std::string reason, std::optional<std::string> text = {}) {
    Json candidate = {{"finishReason", reason}};
    if (text) candidate["content"] = {{"parts", Json::array({{{"text", *text}}})}};
    return reply({{"candidates", Json::array({candidate})}}).error();
  };
  // Text from the model explains more than the finish reason, so it is quoted instead.
  EXPECT_EQ(finish("STOP", "I can't"), "Cloud returned no image. The model said: \"I can't\"");
  EXPECT_EQ(finish("IMAGE_SAFETY"),
            "Cloud stopped for safety reasons (IMAGE_SAFETY). Try rephrasing the prompt.");
  EXPECT_EQ(finish("RECITATION"), "Cloud stopped because the result resembled existing material "
                                  "(RECITATION). Try a different prompt.");
  // A reason without a message of its own is reported by its raw name.
  EXPECT_EQ(finish("MAX_TOKENS"), "Cloud returned no image (finish reason MAX_TOKENS).");
  Json bad = gemini_image();
  // Undecodable data gets its own error and is not reported as a missing image.
  bad["candidates"][0]["content"]["parts"][0]["inlineData"]["data"] = "%%";
  EXPECT_EQ(reply(bad).error(), "The provider sent image data that could not be decoded.");
}

TEST(OpenAiGenerate, GenerationsAndEdits) {
  Cloud<support::FakeOpenAi> o(images::Kind::OpenAi, "/v1");
  // The second entry offers a link and no data; it is skipped, so two requested images yield one.
  // Both are asked for in a single request through n.
  Json data = {
      {"data", Json::array({{{"b64_json", images::encode_base64(kPng)}}, {{"url", "https://x"}}})}};
  o.server.images(support::Reply::json(data));
  auto out = o.run(2, "3:2");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->images.size(), 1u);
  auto got = o.server.last();
  EXPECT_EQ(got.header("authorization"), "Bearer key-12345");
  EXPECT_EQ(got.json(), Json::parse(R"({"model":"gemini-2.5-flash-image","prompt":"a cat","n":2,)"
                                    R"("size":"1536x1024","output_format":"png"})"));
  // 16:9 has no matching fixed size, so the choice is left to the service.
  ASSERT_TRUE(o.run(1, "16:9"));
  EXPECT_EQ(o.server.last().json()["size"], "auto");

  o.server.edits(support::Reply::json(data));
  // Having input images switches the call to the edits endpoint and from JSON to a multipart form.
  o.inputs = {{.mime = "image/png", .data = kPng, .name = "one.png"},
              {.mime = "image/jpeg", .data = "\xFF\xD8\xFF", .name = "two.jpg"}};
  ASSERT_TRUE(o.run(1));
  got = o.server.last();
  // The boundary that follows is generated, so the comparison ends before it.
  EXPECT_TRUE(got.header("content-type")->starts_with("multipart/form-data; boundary="));
  // Two image parts come first in input order, followed by four text fields. The checks go by
  // index, so the order of fields matters to this test.
  ASSERT_EQ(got.form.size(), 6u);
  EXPECT_EQ(got.form[0].name, "image[]");
  EXPECT_EQ(got.form[0].filename, "one.png");
  EXPECT_EQ(got.form[0].content, kPng);
  EXPECT_EQ(got.form[1].filename, "two.jpg");
  EXPECT_EQ(got.form[1].content_type, "image/jpeg");
  EXPECT_EQ(got.form[2].name, "model");
  EXPECT_EQ(got.form[3].content, "1"); // n
  EXPECT_EQ(got.form[5].content, "auto");

  o.server.edits(support::Reply::json(support::FakeOpenAi::b64_images({})));
  EXPECT_EQ(o.run(1).error(), "Cloud returned no image.");
}

} // namespace
