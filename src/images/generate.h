// Image generation: the one path by which the program makes images, over the
// three kinds of back end, plus the request checks and input loading that
// callers run before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "images/target.h"
#include "net/http.h"
#include "types/image_records.h"

namespace images {

// One input image loaded from disk.
struct Input {
  std::string mime; // sniffed, else the extension's type
  std::string data; // the whole file
  std::string name; // the file name, sent as the upload's file name
};

// One generated image.
struct Img {
  std::string data;
  std::string mime;
};

// Settings only the local server uses.
struct LocalOptions {
  std::optional<std::int64_t> seed; // -1 or absent: random
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> steps;
};

struct Generated {
  std::vector<Img> images;
  std::optional<std::string> text_reply; // Gemini only
};

struct GenerateArgs {
  const Target& target;
  std::string_view model;
  std::string_view prompt;
  const std::vector<Input>& inputs;
  const LocalOptions& options = {};
  std::optional<std::string_view> aspect_ratio = {};
  std::uint32_t count = 1;
  // Raising it ends every request in flight (ErrorKind::Cancelled).
  const std::atomic<bool>* stop = nullptr;
};

// Blocks its thread; Gemini requests run at the same time, local ones in turn.
std::expected<Generated, std::string> generate_with(net::Client& client, const GenerateArgs& args);

// One picture from a text prompt, no inputs, every other setting unset:
// "\"{}\" is not a valid aspect ratio." and "prompt is empty." before any request.
std::expected<Img, std::string> generate_one(net::Client& client, const Target& target,
                                             std::string_view model, std::string_view prompt,
                                             std::optional<std::string_view> aspect_ratio,
                                             const std::atomic<bool>* stop = nullptr);

// One Gemini generateContent request: at least one image and the text reply.
std::expected<Generated, std::string> gemini_one(net::Client& client, const Target& target,
                                                 std::string_view model, std::string_view prompt,
                                                 const std::vector<Input>& inputs,
                                                 std::optional<std::string_view> aspect_ratio,
                                                 const std::atomic<bool>* stop = nullptr);

std::expected<void, std::string> validate(const types::ImageRequest& request);
// Two sides of one or two ASCII digits each.
bool ratio_ok(std::string_view ratio);
// W/H when both sides are positive decimal numbers.
std::optional<double> parse_ratio(std::string_view ratio);
// The activity-log row "{verb} via {provider} ({model}): {prompt}".
void log_prompt(state::AppState& app, const Target& target, std::string_view model,
                std::string_view prompt, std::string_view verb);
// At most 8 PNG, JPEG or WebP files of at most 20 MiB each.
std::expected<std::vector<Input>, std::string> load_inputs(const std::vector<std::string>& paths);

// The media type of an image file's extension (ASCII case ignored).
std::optional<std::string> mime_for_ext(std::string_view extension);

// The local server's base size and the size for a ratio (width, height).
std::uint32_t base_for_model(std::string_view model);
std::pair<std::uint32_t, std::uint32_t> local_size(double ratio, double base);

} // namespace images
