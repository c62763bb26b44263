/*
 * Turns a prompt, and optionally input images, into image bytes through one of three kinds of
 * provider. `generate_with` picks the path by the target's kind: Gemini gets parallel calls of one
 * image each, OpenAI one call for the whole count, and a local server one call after another. Each
 * path gives `args.stop` to its requests and returns either images or one error text; the Gemini
 * and local paths keep the images they have when a later call fails. `validate` and `load_inputs`
 * are separate steps that `generate_with` does not run, so callers with user input run them first.
 * Nothing is written to disk here.
 */
#include "images/generate.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "images/local.h"
#include "images/pixels.h"
#include "images/transport.h"
#include "platform/files.h"
#include "store/clock.h"
#include "store/settings.h"
#include "text/text.h"

namespace images {
namespace {

using namespace std::chrono_literals;

// Tested before any file is read; together with the size limit it bounds the raw input at 160 MiB.
constexpr std::size_t kMaxInputs = 8;
// The error text in `load_inputs` spells out 20 MB by itself, so the two change together.
constexpr std::uintmax_t kMaxInputBytes = 20 * 1024 * 1024;

// Counts every byte that is not a UTF-8 continuation byte (binary 10xxxxxx), so "é", two bytes
// long, counts as one. The limits in `validate` are thus in characters, not bytes.
std::size_t chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Builds the form body by hand: each part opens with two dashes and the boundary, and the last
// line adds two more dashes to close it. Values and image bytes go in unescaped, so the boundary
// must not occur in them; `openai` makes a fresh one for each request.
std::string multipart(std::string_view boundary, const std::string_view model,
                      std::string_view prompt, std::uint32_t count, std::string_view size,
                      const std::vector<Input>& inputs) {
  std::string body;
  auto text_part = [&](std::string_view name, std::string_view value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                        boundary, name, value);
  };
  // The file name stands between quotes in a header line, where a quote or line break would end it
  // early. A name like a"b.png is sent as a%22b.png.
  auto quoted = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '"')
        out += "%22";
      else if (c == '\r')
        out += "%0D";
      else if (c == '\n')
        out += "%0A";
      else
        out += c;
    }
    return out;
  };
  text_part("model", model);
  text_part("prompt", prompt);
  text_part("n", std::to_string(count));
  text_part("size", size);
  for (const Input& input : inputs) {
    // The field name repeats for every input, its brackets marking a list, so several images
    // arrive in the order given.
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"image[]\"; "
                        "filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                        boundary, quoted(input.name), input.mime);
    body += input.data;
    body += "\r\n";
  }
  body += fmt::format("--{}--\r\n", boundary);
  return body;
}

// Only three ratios have a fixed size here. Any other ratio, or none, is sent as "auto", so 16:9
// passes without an error but does not shape the result.
std::expected<Generated, std::string> openai(net::Client& client, const GenerateArgs& args) {
  const Target& target = args.target;
  std::string_view size = "auto";
  if (args.aspect_ratio == "1:1")
    size = "1024x1024";
  else if (args.aspect_ratio == "3:2")
    size = "1536x1024";
  else if (args.aspect_ratio == "2:3")
    size = "1024x1536";
  net::Request request{.method = net::Method::Post,
                       .headers = {{"Authorization", fmt::format("Bearer {}", target.key)}},
                       .cancel = args.stop};
  // Without inputs this is a JSON generation request; with inputs it becomes an edit, which goes
  // to another endpoint as a multipart form because it carries raw files.
  if (args.inputs.empty()) {
    request.url = target.base_url + "/images/generations";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = types::dump(Json{{"model", args.model},
                                    {"prompt", args.prompt},
                                    {"n", args.count},
                                    {"size", size},
                                    {"output_format", "png"}});
  } else {
    std::string uuid = store::new_uuid();
    std::erase(uuid, '-');
    // The same text has to stand in the header and in the body, or the server could not split the
    // parts.
    const std::string boundary = "corvanthis-" + uuid;
    request.url = target.base_url + "/images/edits";
    request.headers.emplace_back("Content-Type",
                                 fmt::format("multipart/form-data; boundary={}", boundary));
    request.body = multipart(boundary, args.model, args.prompt, args.count, size, args.inputs);
  }
  auto reply = send(client, std::move(request), target, args.model);
  if (!reply) return std::unexpected(std::move(reply.error()));
  Generated out;
  // `find` gives `end()` when the reply is not an object, so such a reply ends in the "returned no
  // image" error. Elements without base64 text are skipped, but one that fails to decode fails the
  // whole reply.
  if (auto data = reply->find("data"); data != reply->end() && data->is_array())
    for (const Json& element : *data) {
      if (!element.is_object()) continue;
      auto b64 = element.find("b64_json");
      if (b64 == element.end() || !b64->is_string()) continue;
      auto bytes = decode(b64->get_ref<const std::string&>());
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      std::string mime = sniff(*bytes, "image/png");
      out.images.push_back({.data = std::move(*bytes), .mime = std::move(mime)});
    }
  if (out.images.empty())
    return std::unexpected(fmt::format("{} returned no image.", target.provider_name));
  return out;
}

// `gemini_one` makes one request, so a count of 3 means three threads. They share `client` and
// `args` by reference, which holds because a future from `std::async` waits for its thread when
// destroyed. The client has to bear use from several threads at once.
std::expected<Generated, std::string> gemini(net::Client& client, const GenerateArgs& args) {
  std::vector<std::future<std::expected<Generated, std::string>>> calls;
  calls.reserve(args.count);
  for (std::uint32_t i = 0; i < args.count; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return gemini_one(client, args.target, args.model, args.prompt, args.inputs,
                        args.aspect_ratio, args.stop);
    }));
  Generated out;
  std::optional<std::string> first_error;
  // Results are taken in call order, not in order of arrival, so the first error and the first
  // text reply are those of the lowest call number. If the second of three calls fails, the images
  // of the other two are returned and the error is dropped.
  for (auto& call : calls) {
    auto result = call.get();
    if (!result) {
      if (!first_error) first_error = std::move(result.error());
      continue;
    }
    for (Img& image : result->images)
      out.images.push_back(std::move(image));
    if (!out.text_reply && result->text_reply) out.text_reply = std::move(result->text_reply);
  }
  if (!out.images.empty()) return out;
  // The fallback text is for a count of 0 or for calls that gave neither an image nor an error.
  return std::unexpected(first_error.value_or("No image was returned."));
}

// The size the local server makes images at: its configured one, else what
// the model is trained for.
std::expected<double, std::string> local_base_size(net::Client& client, const GenerateArgs& args) {
  const std::string& base = args.target.base_url;
  // The value from the model name stays in force when the server answers with another status, with
  // something that is not a JSON object, or without a positive width and height.
  double base_size = base_for_model(args.model);
  // This request also shows whether the server can be reached. When it gets no answer at all,
  // generation ends here, before an input is decoded or the long request is sent.
  auto options = client.send({.url = base + "/sdapi/v1/options",
                              .timeout = std::chrono::milliseconds(4s),
                              .cancel = args.stop});
  if (!options) {
    if (options.error().kind == net::ErrorKind::Cancelled)
      return std::unexpected(std::string("Cancelled."));
    return std::unexpected(local_probe_error(args.target.provider_name, base, options.error()));
  }
  if (options->status() >= 200 && options->status() <= 299) {
    Json value = types::parse_or_discarded(options->body);
    if (value.is_object()) {
      // The square root of width times height is the side of a square with the same area: 512 by
      // 768 gives about 627. The clamp keeps an extreme setting between 256 and 2048.
      auto w = value.find("width"), h = value.find("height");
      if (w != value.end() && h != value.end() && w->is_number() && h->is_number() &&
          w->get<double>() > 0 && h->get<double>() > 0)
        base_size = std::clamp(std::sqrt(w->get<double>() * h->get<double>()), 256.0, 2048.0);
    }
  }
  return base_size;
}

// The size to ask for and, for an edit, the input resized to it.
struct LocalShape {
  // Empty when the request should name no size, which leaves the choice to the server.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::string> init_image; // base64 PNG
};

// `wanted` is 0 when no usable ratio was asked for; an edit then keeps the
// input's ratio.
std::expected<LocalShape, std::string> local_shape(net::Client& client, const GenerateArgs& args,
                                                   double wanted) {
  LocalShape shape;
  const bool edit = !args.inputs.empty();
  // With neither a ratio nor an input there is nothing to compute, so the server is not asked for
  // its options.
  if (!args.aspect_ratio && !edit) return shape;
  auto base_size = local_base_size(client, args);
  if (!base_size) return std::unexpected(std::move(base_size.error()));
  if (!edit) {
    // A ratio that could not be used, such as 0:9, leaves the size empty here and does not fail.
    if (wanted > 0) shape.size = local_size(wanted, *base_size);
    return shape;
  }
  // With a ratio the size is known first, so a JPEG can decode smaller.
  std::optional<Size> hint;
  if (wanted > 0) {
    shape.size = local_size(wanted, *base_size);
    hint = Size{shape.size->first, shape.size->second};
  }
  // Just the first input is used; `local` has already refused more than one.
  auto pixels = decode_rgb(args.inputs.front().data, hint);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  // Without a ratio the decoded picture supplies it: 1200 by 800 is 1.5, which at base 1024 gives
  // 1280 by 832. The lower bound of 1 on the height avoids a division by zero.
  if (wanted <= 0)
    shape.size = local_size(static_cast<double>(pixels->width) /
                                static_cast<double>(std::max<std::uint32_t>(pixels->height, 1)),
                            *base_size);
  // Both branches above have set the size by now, so it can be read without a test.
  Rgb resized = resize_lanczos3(*pixels, shape.size->first, shape.size->second);
  // Lets go of the full-size pixels before the PNG and its base64 text are built, which lowers
  // peak memory.
  pixels = Rgb{};
  auto png = encode_png(resized);
  if (!png)
    return std::unexpected(fmt::format("Could not prepare the input image: {}", png.error()));
  shape.init_image = encode_base64(*png);
  return shape;
}

// The request body of image `i` of a local batch.
Json local_body(const GenerateArgs& args, const LocalShape& shape,
                const std::optional<std::string>& negative, std::uint32_t i) {
  // One image per request, so a later failure costs only its own image and `local` can stop
  // between images.
  Json body = {{"prompt", args.prompt}, {"n_iter", 1}, {"batch_size", 1}};
  const auto seed = args.options.seed;
  // Each image of a batch takes the next seed, so the batch can be repeated without giving
  // identical pictures. The remainder wraps within 32 bits: seed 4294967295 is used for image 0,
  // and image 1 gets seed 0. A missing or negative seed is sent as -1, meaning random.
  if (seed && *seed >= 0)
    body["seed"] = (static_cast<std::uint64_t>(*seed) + i) % 4294967296ull;
  else
    body["seed"] = -1;
  if (negative) body["negative_prompt"] = *negative;
  if (shape.size) {
    body["width"] = shape.size->first;
    body["height"] = shape.size->second;
  }
  if (args.options.steps) body["steps"] = *args.options.steps;
  if (shape.init_image) body["init_images"] = Json::array({*shape.init_image});
  // For the name "default" no checkpoint is sent, so the server goes on with the model it has
  // selected.
  if (args.model != "default")
    body["override_settings"] = Json{{"sd_model_checkpoint", args.model}};
  return body;
}

// Adds a local reply's images to `out`; why the batch stops, when it does.
// A reply with an unreadable image adds none.
std::optional<std::string> take_local_images(const Json& reply, Generated& out,
                                             std::string_view provider) {
  // Marks where this reply's images start, so that a bad one can undo its own reply without
  // touching earlier ones.
  const std::size_t before = out.images.size();
  if (auto images = reply.find("images"); images != reply.end() && images->is_array())
    for (const Json& element : *images) {
      if (!element.is_string()) continue;
      std::string_view text = element.get_ref<const std::string&>();
      // Accepts both bare base64 and a data URL: everything up to and including the seven
      // characters "base64," is cut off.
      if (auto at = text.find("base64,"); at != std::string_view::npos) text.remove_prefix(at + 7);
      auto bytes = decode(text);
      if (!bytes) {
        out.images.resize(before); // the failing request's images are not kept
        return std::move(bytes.error());
      }
      std::string mime = sniff(*bytes, "image/png");
      out.images.push_back({.data = std::move(*bytes), .mime = std::move(mime)});
    }
  // A reply that added nothing counts as a failure, which ends the batch in `local`.
  if (out.images.size() == before) return fmt::format("{} returned no image.", provider);
  return std::nullopt;
}

std::expected<Generated, std::string> local(net::Client& client, const GenerateArgs& args) {
  const Target& target = args.target;
  if (args.inputs.size() > 1)
    return std::unexpected(
        std::string("Local models edit one image at a time. Remove the extra input images."));
  const bool edit = !args.inputs.empty();
  // 0 when no usable ratio was asked for (parse_ratio gives only positive ones).
  const double wanted = args.aspect_ratio ? parse_ratio(*args.aspect_ratio).value_or(0.0) : 0.0;
  // Worked out once for the whole batch, so the options request and the resizing of the input are
  // not repeated for each image.
  auto shape = local_shape(client, args, wanted);
  if (!shape) return std::unexpected(std::move(shape.error()));

  const std::string endpoint = target.base_url + (edit ? "/sdapi/v1/img2img" : "/sdapi/v1/txt2img");
  std::optional<std::string> negative;
  // A negative prompt of only blanks is treated like a missing one and left out of the body.
  if (args.options.negative_prompt) {
    auto trimmed = text::trim(*args.options.negative_prompt);
    if (!trimmed.empty()) negative = std::string(trimmed);
  }
  Generated out;
  std::optional<std::string> failure;
  // Requests run one at a time and stop at the first failure: when the third of four fails, two
  // images are returned and its error is dropped. The same holds when a cancel makes a later
  // request fail, so a caller that wants nothing after a cancel has to check `stop` itself.
  for (std::uint32_t i = 0; i < args.count && !failure; ++i) {
    net::Request request{.method = net::Method::Post,
                         .url = endpoint,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = types::dump(local_body(args, *shape, negative, i)),
                         .cancel = args.stop};
    auto reply = send(client, std::move(request), target, args.model);
    if (!reply)
      failure = std::move(reply.error());
    else
      failure = take_local_images(*reply, out, target.provider_name);
  }
  if (!out.images.empty()) return out;
  return std::unexpected(failure.value_or("No image was returned."));
}

} // namespace

// The name is checked by the rule for this kind before a request is built, since the Gemini path
// puts it straight into the URL.
std::expected<Generated, std::string> generate_with(net::Client& client, const GenerateArgs& args) {
  if (!model_name_ok(args.target.kind, args.model))
    return std::unexpected(std::string("Invalid image model id."));
  switch (args.target.kind) {
  case Kind::Gemini:
    return gemini(client, args);
  case Kind::OpenAi:
    return openai(client, args);
  case Kind::SdWebUi:
    return local(client, args);
  }
  // Reached only by a kind that matches none of the cases; without a default label the compiler
  // can warn when a new kind is not handled.
  return std::unexpected(std::string("Invalid image model id."));
}

// The short way in for one image from text alone. It does not call `validate`, so it checks the
// ratio and the prompt itself, and it sends the trimmed prompt. The model name is left to
// `generate_with`.
std::expected<Img, std::string> generate_one(net::Client& client, const Target& target,
                                             std::string_view model, std::string_view prompt,
                                             std::optional<std::string_view> aspect_ratio,
                                             const std::atomic<bool>* stop) {
  if (aspect_ratio && !ratio_ok(*aspect_ratio))
    return std::unexpected(fmt::format("\"{}\" is not a valid aspect ratio.", *aspect_ratio));
  const std::string_view trimmed = text::trim(prompt);
  if (trimmed.empty()) return std::unexpected(std::string("prompt is empty."));
  const std::vector<Input> none;
  auto made = generate_with(client, GenerateArgs{.target = target,
                                                 .model = model,
                                                 .prompt = trimmed,
                                                 .inputs = none,
                                                 .aspect_ratio = aspect_ratio,
                                                 .count = 1,
                                                 .stop = stop});
  if (!made) return std::unexpected(std::move(made.error()));
  // Guards the `front()` below, which is undefined on an empty vector. Further images, if a
  // provider sends more than one, are dropped.
  if (made->images.empty())
    return std::unexpected(fmt::format("{} returned no image.", target.provider_name));
  return std::move(made->images.front());
}

namespace {

net::Request gemini_request(const Target& target, std::string_view model, std::string_view prompt,
                            const std::vector<Input>& inputs,
                            std::optional<std::string_view> aspect_ratio,
                            const std::atomic<bool>* stop) {
  std::string_view base = target.base_url;
  // Without this a base URL ending in a slash would give a double slash before "models".
  base = text::ascii_trim_end(base, "/");
  // The prompt is the first part and the inputs follow in the caller's order, each as base64
  // inside the JSON.
  Json parts = Json::array({{{"text", prompt}}});
  for (const Input& input : inputs)
    parts.push_back(
        {{"inlineData", {{"mimeType", input.mime}, {"data", encode_base64(input.data)}}}});
  // Text is requested along with the image, so the model can explain itself; `gemini_parts`
  // collects that text and `no_image` quotes it when no image came.
  Json config = {{"responseModalities", Json::array({"TEXT", "IMAGE"})}};
  if (aspect_ratio) config["imageConfig"] = Json{{"aspectRatio", *aspect_ratio}};
  Json body = {{"contents", Json::array({{{"parts", std::move(parts)}}})},
               {"generationConfig", std::move(config)}};
  return {.method = net::Method::Post,
          .url = fmt::format("{}/models/{}:generateContent", base, model),
          .headers = {{"x-goog-api-key", target.key}, {"Content-Type", "application/json"}},
          .body = types::dump(body),
          .cancel = stop};
}

// The images of the first candidate, its text (thoughts left out) joined
// line by line into `out.text_reply`.
std::expected<Generated, std::string> gemini_parts(const Json& r) {
  Generated out;
  std::string text;
  // `at` throws on a missing path, so `contains` is asked first. A reply without parts gives an
  // empty result, not an error, and `gemini_one` then looks for the reason.
  const Json::json_pointer parts_at("/candidates/0/content/parts");
  if (r.contains(parts_at) && r.at(parts_at).is_array())
    for (const Json& part : r.at(parts_at)) {
      if (!part.is_object()) continue;
      // Skips the whole part, so an image inside a thought is left out as well as its text.
      if (auto thought = part.find("thought"); thought != part.end() && *thought == true) continue;
      // Each text is trimmed before joining, so "A " and " B" become two lines without stray
      // blanks. A part may hold both text and an image, hence no `continue` here.
      if (auto t = part.find("text"); t != part.end() && t->is_string()) {
        if (!text.empty()) text += '\n';
        text += text::trim(t->get_ref<const std::string&>());
      }
      // Both spellings of the field are accepted, here and for the type below.
      auto data = part.find("inlineData");
      if (data == part.end()) data = part.find("inline_data");
      if (data == part.end() || !data->is_object()) continue;
      auto bytes_at = data->find("data");
      if (bytes_at == data->end() || !bytes_at->is_string()) continue;
      // Used when the reply names no type; `sniff` gets it together with the bytes.
      std::string declared = "image/png";
      auto mime = data->find("mimeType");
      if (mime == data->end()) mime = data->find("mime_type");
      if (mime != data->end() && mime->is_string()) declared = mime->get<std::string>();
      auto bytes = decode(bytes_at->get_ref<const std::string&>());
      // One image that cannot be decoded fails the whole reply, including images already read from
      // it.
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      std::string type = sniff(*bytes, declared);
      out.images.push_back({.data = std::move(*bytes), .mime = std::move(type)});
    }
  if (!text.empty()) out.text_reply = std::move(text);
  return out;
}

// Why a reply held no image, by its finish reason, with what the model said.
std::string no_image(const Json& r, std::string_view name, std::string_view text) {
  // Stays empty when the reply gives no finish reason, and the first list below contains the empty
  // string for that case.
  std::string reason;
  const Json::json_pointer finish("/candidates/0/finishReason");
  if (r.contains(finish) && r.at(finish).is_string()) reason = r.at(finish).get<std::string>();
  auto is = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), reason) != list.end();
  };
  std::string sentence;
  // Reasons that tell the user nothing get the plain sentence. Those with a likely remedy get
  // advice, and an unknown one is shown as it came, so new values still reach the user.
  if (is({"", "STOP", "NO_IMAGE", "IMAGE_OTHER"}))
    sentence = fmt::format("{} returned no image.", name);
  else if (is({"SAFETY", "IMAGE_SAFETY", "PROHIBITED_CONTENT", "IMAGE_PROHIBITED_CONTENT",
               "BLOCKLIST"}))
    sentence =
        fmt::format("{} stopped for safety reasons ({}). Try rephrasing the prompt.", name, reason);
  else if (is({"RECITATION", "IMAGE_RECITATION"}))
    sentence = fmt::format("{} stopped because the result resembled existing material ({}). Try "
                           "a different prompt.",
                           name, reason);
  else
    sentence = fmt::format("{} returned no image (finish reason {}).", name, reason);
  // The quotation is cut at 400 characters so that a long answer does not swamp the message.
  if (!text.empty())
    return fmt::format("{} The model said: \"{}\"", sentence, text::first_chars(text, 400));
  return sentence;
}

} // namespace

std::expected<Generated, std::string> gemini_one(net::Client& client, const Target& target,
                                                 std::string_view model, std::string_view prompt,
                                                 const std::vector<Input>& inputs,
                                                 std::optional<std::string_view> aspect_ratio,
                                                 const std::atomic<bool>* stop) {
  auto reply = send(client, gemini_request(target, model, prompt, inputs, aspect_ratio, stop),
                    target, model);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const Json& r = *reply;

  const Json::json_pointer block("/promptFeedback/blockReason");
  // The order of these tests matters: `[]` on a const JSON object requires the key to exist, so
  // `contains` has to come first.
  const bool has_candidates = r.is_object() && r.contains("candidates") &&
                              r["candidates"].is_array() && !r["candidates"].empty();
  // A block reason counts only when there are no candidates; otherwise the candidates are read as
  // usual.
  if (r.contains(block) && r.at(block).is_string() && !has_candidates)
    return std::unexpected(
        fmt::format("{} blocked this prompt ({}). Try rephrasing it or removing the input image.",
                    target.provider_name, r.at(block).get<std::string>()));

  auto out = gemini_parts(r);
  // A decoding error and a result with images both go back unchanged. What remains is a readable
  // reply without an image, and its text becomes part of the error.
  if (!out || !out->images.empty()) return out;
  return std::unexpected(no_image(r, target.provider_name, out->text_reply.value_or("")));
}

// Accepts one or two digits on each side of the first colon: "16:9" passes, while "1.5:1", "100:1"
// and "16:9:1" fail. Zero passes too, so a valid form does not promise a usable number;
// `parse_ratio` decides that.
bool ratio_ok(std::string_view ratio) {
  const auto colon = ratio.find(':');
  if (colon == std::string_view::npos) return false;
  auto side = [](std::string_view s) {
    return !s.empty() && s.size() <= 2 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return side(ratio.substr(0, colon)) && side(ratio.substr(colon + 1));
}

// Reads a wider form than `ratio_ok` allows, decimals and exponents included, and gives nothing
// for a side that is zero or negative. "16:9" becomes about 1.78.
std::optional<double> parse_ratio(std::string_view ratio) {
  const auto colon = ratio.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<double> {
    if (s.empty()) return std::nullopt;
    // `strtod` would also take leading blanks, hexadecimal numbers and words like "inf"; this
    // filter keeps them out.
    for (char c : s)
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole side has to be consumed, so "1-2" is refused. The finite test catches "1e999",
    // which passes the filter but overflows.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  auto w = number(ratio.substr(0, colon));
  auto h = number(ratio.substr(colon + 1));
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return *w / *h;
}

// Stops at the first rule broken, so the user sees one message at a time. It reads only the
// request; whether the input files can be used is found out in `load_inputs`.
std::expected<void, std::string> validate(const types::ImageRequest& request) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (text::trim(request.prompt).empty()) return fail("Write a prompt first.");
  if (request.count < 1 || request.count > 4) return fail("Count must be between 1 and 4.");
  // The provider's kind is not known here, so the name is held to the rule for `Kind::SdWebUi`;
  // `generate_with` checks it again by the actual kind.
  if (chars(request.model) > 200 || !model_name_ok(Kind::SdWebUi, request.model))
    return fail("Choose an image model.");
  if (request.steps && (*request.steps < 1 || *request.steps > 150))
    return fail("Steps must be between 1 and 150.");
  // The upper bound is the largest 32-bit value, matching the wrap in `local_body`.
  if (request.seed && (*request.seed < -1 || *request.seed > 4294967295LL))
    return fail("Seed must be -1 (random) or a number up to 4294967295.");
  if (request.negative_prompt && chars(*request.negative_prompt) > 2000)
    return fail("The negative prompt is too long.");
  if (request.aspect_ratio && !ratio_ok(*request.aspect_ratio))
    return fail(fmt::format("\"{}\" is not a valid aspect ratio.", *request.aspect_ratio));
  return {};
}

// Just the first 80 characters of the trimmed prompt reach the log.
void log_prompt(state::AppState& app, const Target& target, std::string_view model,
                std::string_view prompt, std::string_view verb) {
  store::log(*app.db, "info", "images",
             fmt::format("{} via {} ({}): {}", verb, target.provider_name, model,
                         text::first_chars(text::trim(prompt), 80)));
}

// Expects the extension without its dot and ignores ASCII case. Callers take an empty result as a
// refusal, so this list decides which files may be inputs or previews.
std::optional<std::string> mime_for_ext(std::string_view extension) {
  const std::string ext = text::ascii_lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// All or nothing: the first path that fails ends the call, and the inputs read before it are
// discarded. Order is kept, and a path given twice is loaded twice.
std::expected<std::vector<Input>, std::string> load_inputs(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxInputs)
    return std::unexpected(fmt::format("At most {} input images are allowed.", kMaxInputs));
  std::vector<Input> inputs;
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    auto ext = platform::name_extension(path);
    auto declared = ext ? mime_for_ext(*ext) : std::nullopt;
    if (!declared)
      return std::unexpected(fmt::format("{} is not a PNG, JPEG or WebP image.", text));
    auto data = bounded::read(path, {.cap = kMaxInputBytes});
    // Tested apart from other read failures so that the user learns the limit and not just a
    // general reason.
    if (!data && data.error().too_large)
      return std::unexpected(fmt::format("{} is larger than {} MB.", text, 20));
    if (!data) return std::unexpected(fmt::format("Cannot read {}: {}", text, data.error().reason));
    // The extension only got the file this far; the type sent to the provider is what `sniff`
    // returns for its bytes and that declared type.
    std::string mime = sniff(*data, *declared);
    inputs.push_back({.mime = std::move(mime),
                      .data = std::move(*data),
                      .name = text::valid_utf8(path.filename().string())});
  }
  return inputs;
}

// Guesses the side length from parts of the name, ignoring case. The first list wins, so
// "sd15-turbo" gives 512 although "turbo" is in the second, while "sdxl-turbo" gives 1024. A name
// matching neither list gets the middle value 768.
std::uint32_t base_for_model(std::string_view model) {
  const std::string name = text::ascii_lower(model);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return name.find(p) != std::string::npos; });
  };
  if (any({"v1-5", "v1.5", "sd15", "sd_v1", "sd-v1", "sd1.", "v2-1", "sd_v2", "sd-v2",
           "stable-diffusion-v1"}))
    return 512;
  if (any({"xl", "flux", "sd3", "z_image", "z-image", "qwen", "hidream", "pony", "illustrious",
           "turbo", "klein"}))
    return 1024;
  return 768;
}

// Keeps the area near base times base while the sides follow the ratio, which must be above zero.
// For 16:9 at 1024 the raw sides are about 1365 and 768, and rounding to multiples of 64 gives
// 1344 by 768.
std::pair<std::uint32_t, std::uint32_t> local_size(double ratio, double base) {
  auto side = [](double value) {
    const double rounded = std::round(value / 64.0) * 64.0;
    // Both bounds are multiples of 64, so clamping after rounding keeps that rule. An extreme
    // ratio is lost to it: 99:1 at 1024 comes out as 2048 by 128.
    return static_cast<std::uint32_t>(std::clamp(rounded, 128.0, 2048.0));
  };
  const double root = std::sqrt(ratio);
  return {side(base * root), side(base / root)};
}

} // namespace images
