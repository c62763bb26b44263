/*
 * Backs the image commands: generating, cancelling, listing, deleting and revealing images, and
 * reporting which models and local servers are on offer. A generation request is validated,
 * resolved to a target, run against it and saved, while a process-wide broadcast links
 * cancel_image to a run that is listening. The model list joins what enabled local servers answer
 * with fixed tables for cloud providers that have a key. register_commands ties these functions to
 * the dispatcher, turning records into JSON and passing errors on as text.
 */
#include "images/commands.h"

#include <algorithm>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "images/gallery.h"
#include "images/generate.h"
#include "images/local.h"
#include "platform/host.h"
#include "providers/configs.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"

namespace images {
namespace {

using namespace std::chrono_literals;
using types::Json;

// Copied whole into each Gemini row by image_models, so one list has to hold for all models of
// that table.
const std::vector<std::string> kGeminiRatios = {"1:1", "2:3", "3:2",  "3:4",  "4:3",
                                                "4:5", "5:4", "9:16", "16:9", "21:9"};
const std::vector<std::string> kOpenAiRatios = {"1:1", "3:2", "2:3"};

// The views point at string literals, so entries need no owner; image_models copies them into
// strings when it builds rows.
struct CloudModel {
  std::string_view model;
  std::string_view label;
};
constexpr CloudModel kGeminiModels[] = {
    {"gemini-3.1-flash-image", "Gemini 3.1 Flash Image"},
    {"gemini-3-pro-image", "Gemini 3 Pro Image"},
    {"gemini-2.5-flash-image", "Gemini 2.5 Flash Image"},
};
constexpr CloudModel kOpenAiModels[] = {
    {"gpt-image-2.5-flare", "GPT Image 2.5 Flare"},
    {"gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst"},
};

// Returns configs the caller owns, in the order of the provider list. Both conditions matter: a
// disabled server is never contacted by image_models or local_statuses.
std::vector<types::ProviderConfig> local_servers(state::AppState& app) {
  std::vector<types::ProviderConfig> servers;
  for (auto& config : providers::configs(app))
    if (config.enabled && config.preset == "sdwebui") servers.push_back(std::move(config));
  return servers;
}

// The shortest text of a 32-bit value, as a JSON number.
Json f32(float value) {
  // Converting a float straight to double would expose its rounding: 0.1f would print as
  // 0.10000000149011612. Going through the shortest text gives the double 0.1, which prints as
  // 0.1.
  return Json(std::stod(fmt::format("{}", value)));
}

} // namespace

// A function-local static, built on first use and shared by the whole process. It carries no run
// id, so a cancel is not aimed at one particular generation.
rt::Broadcast& cancel_signal() {
  static rt::Broadcast signal;
  return signal;
}

// Loads the input images first, so an unreadable one ends the run before anything is generated.
// Then it generates, checks for a cancel and saves. `stop` is handed down to the generator as well
// as tested here.
std::expected<std::vector<types::ImageRecord>, std::string>
generate_and_save(net::Client& client, const std::filesystem::path& data_dir, const Target& target,
                  const types::ImageRequest& request, const rt::CancelFlag& stop) {
  auto inputs = load_inputs(request.input_images.value_or(std::vector<std::string>{}));
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  LocalOptions options{.seed = request.seed, .steps = request.steps};
  // A negative prompt of nothing but whitespace counts as not given, and the option keeps its
  // default; " blur " is passed on as "blur".
  if (request.negative_prompt) {
    auto trimmed = text::trim(*request.negative_prompt);
    if (!trimmed.empty()) options.negative_prompt = std::string(trimmed);
  }
  // A view into `request`, which therefore has to stay alive and unchanged until generate_with
  // returns. It stays empty when the request names no ratio.
  std::optional<std::string_view> ratio;
  if (request.aspect_ratio) ratio = *request.aspect_ratio;
  auto generated = generate_with(client, {.target = target,
                                          .model = request.model,
                                          .prompt = text::trim(request.prompt),
                                          .inputs = *inputs,
                                          .options = options,
                                          .aspect_ratio = ratio,
                                          .count = request.count,
                                          .stop = stop.raised()});
  // A cancel that came before saving abandons the run; saving itself is not
  // interrupted.
  if (stop) return std::unexpected(std::string("Cancelled."));
  // Tested after the cancel flag, so a cancelled run reports "Cancelled." and not whatever error
  // the interrupted generation produced.
  if (!generated) return std::unexpected(std::move(generated.error()));
  return save_images(data_dir, generated->images,
                     {.target = target, .request = request, .text_reply = generated->text_reply},
                     std::chrono::system_clock::now());
}

// Runs one generation from request to saved records and blocks until it is done. Validation and
// target lookup come first, so a request rejected there returns its error without a log entry from
// this function.
std::expected<std::vector<types::ImageRecord>, std::string>
generate_image(state::AppState& app, const types::ImageRequest& request) {
  if (auto valid = validate(request); !valid) return std::unexpected(std::move(valid.error()));
  auto target = resolve_target(app, request.provider_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // A list that is present but empty still counts as a plain generation; this affects the wording
  // of the log only.
  const bool edit = request.input_images && !request.input_images->empty();
  log_prompt(app, *target, request.model, request.prompt,
             edit ? "Editing image" : "Generating image");
  const auto started = std::chrono::steady_clock::now();

  // Has to outlive the run, because its flag is read again below to decide whether the local
  // server should be told to stop.
  auto listener = cancel_signal().listen();
  auto result = generate_and_save(*app.http, app.data_dir, *target, request, listener.flag());
  // Tests the flag rather than the result, since an error alone does not tell a cancel from a
  // failure. The reply is ignored and cannot change `result`; the timeout bounds how long a silent
  // server can delay the answer.
  if (listener.flag() && target->kind == Kind::SdWebUi) {
    // Best effort: the server may be busy with the abandoned job.
    (void)app.http->send({.method = net::Method::Post,
                          .url = target->base_url + "/sdapi/v1/interrupt",
                          .timeout = std::chrono::milliseconds(4s)});
  }
  if (!result) {
    // The log gets at most the first 200 characters, while the caller receives the full error. A
    // cancelled run passes here too, logged as a failure with "Cancelled.".
    store::log(*app.db, "warn", "images",
               fmt::format("Image generation failed: {}", text::first_chars(result.error(), 200)));
    return std::unexpected(std::move(result.error()));
  }
  // Covers loading the inputs, generating and saving, plus the interrupt call if one was sent.
  const float seconds =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  store::log(
      *app.db, "info", "images",
      fmt::format("{} saved in {:.1f} s", text::count_text(result->size(), "image"), seconds));
  return result;
}

// Lists local models first, then cloud ones. The local servers are asked in parallel, so the wait
// is about that of the slowest, not the sum of them all.
std::vector<types::ImageModel> image_models(state::AppState& app) {
  std::vector<std::future<std::expected<std::vector<types::ImageModel>, std::string>>> listings;
  // Each task copies `server`, because the loop variable is gone before the task may run. Holding
  // `app` by reference works since futures from std::async are waited for before this function
  // returns, even on an exception.
  for (const auto& server : local_servers(app))
    listings.push_back(
        std::async(std::launch::async, [&app, server] { return local_models(*app.http, server); }));
  std::vector<types::ImageModel> rows;
  // Futures are read in the order they were started, so rows keep the provider order whichever
  // server answers first. A server whose listing failed just adds no rows.
  for (auto& listing : listings)
    if (auto models = listing.get())
      for (auto& row : *models)
        rows.push_back(std::move(row));

  // Cloud rows come from the tables above without asking the provider. A provider that is
  // disabled, has no key or has another preset adds nothing.
  for (const auto& entry : providers::list_providers(app)) {
    const types::ProviderConfig& config = entry.config;
    if (!config.enabled || !entry.has_key) continue;
    std::span<const CloudModel> models;
    const std::vector<std::string>* ratios = nullptr;
    if (config.preset == "gemini") {
      models = kGeminiModels;
      ratios = &kGeminiRatios;
    } else if (config.preset == "openai") {
      models = kOpenAiModels;
      ratios = &kOpenAiRatios;
    } else {
      continue;
    }
    // The provider id prefixes the row id, so two providers with the same preset stay distinct:
    // provider "g1" gives "g1::gemini-3-pro-image".
    for (const CloudModel& model : models)
      rows.push_back({.id = fmt::format("{}::{}", config.id, model.model),
                      .model = std::string(model.model),
                      .label = std::string(model.label),
                      .provider_id = config.id,
                      .provider_name = config.name,
                      .supports_edit = true,
                      .aspect_ratios = *ratios,
                      .local = false});
  }
  return rows;
}

// Returns JSON null for whatever prevents a reading: an unknown id, a provider of another kind, no
// reply, a status outside 200 to 299, or a body without a numeric progress. Callers get no error
// text.
Json local_progress(state::AppState& app, std::string_view provider_id) {
  // Kept in a local because `found` and the `base` view below both point into it.
  const auto list = providers::configs(app);
  auto found = std::find_if(list.begin(), list.end(), [&](const types::ProviderConfig& c) {
    return c.id == provider_id && c.preset == "sdwebui";
  });
  if (found == list.end()) return nullptr;
  std::string_view base = found->base_url;
  // Drops the trailing slash of the configured address, so that joining the path does not produce
  // a double one.
  base = text::ascii_trim_end(base, "/");
  auto reply =
      app.http->send({.url = fmt::format("{}/sdapi/v1/progress?skip_current_image=true", base),
                      .timeout = std::chrono::milliseconds(2s)});
  if (!reply || reply->status() < 200 || reply->status() > 299) return nullptr;
  Json value = types::parse_or_discarded(reply->body);
  if (!value.is_object()) return nullptr;
  auto progress = value.find("progress");
  if (progress == value.end() || !progress->is_number()) return nullptr;
  // Holds the fraction within 0 to 1 whatever the server reports: 1.2 becomes 1 and -0.1 becomes
  // 0.
  const float fraction = std::clamp(progress->get<float>(), 0.0f, 1.0f);
  // Stays null unless the server gives a positive number, so 0 or -1 is reported as no estimate,
  // while 12.5 is passed on as 12.5.
  Json eta = nullptr;
  if (auto relative = value.find("eta_relative");
      relative != value.end() && relative->is_number() && relative->get<double>() > 0)
    eta = f32(relative->get<float>());
  return Json{{"progress", f32(fraction)}, {"eta_secs", std::move(eta)}};
}

namespace {

// Resolves the id before looking for a desktop, so a bad id is reported as such even where no host
// is registered. Success yields JSON null.
shell::Result reveal(shell::Context& ctx) {
  auto path = reveal_path(ctx.app().data_dir, ctx.args.text("id"));
  if (!path) return std::unexpected(std::move(path.error()));
  auto* host = ctx.registry.try_get<platform::Host>();
  if (!host)
    return std::unexpected(std::string("Could not reveal the file: no desktop is running."));
  if (auto shown = host->reveal(*path); !shown)
    return std::unexpected(fmt::format("Could not reveal the file: {}", shown.error()));
  return Json(nullptr);
}

// Every local server probed at once.
shell::Result local_statuses(shell::Context& ctx) {
  std::vector<std::future<types::LocalImageStatus>> probes;
  // `ctx` is held by reference, which works because the futures are waited for before this
  // function returns; `server` is copied for each task. Statuses come out in provider order, not
  // in order of arrival.
  for (const auto& server : local_servers(ctx.app()))
    probes.push_back(std::async(std::launch::async,
                                [&ctx, server] { return local_status(*ctx.app().http, server); }));
  Json out = Json::array();
  for (auto& probe : probes)
    out.push_back(types::to_json(probe.get()));
  return out;
}

} // namespace

// Inside this function `Kind` means the dispatcher's parameter kind, hiding the images one that
// generate_image compares with SdWebUi. The commands that contact image servers are marked
// Runs::Task.
void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  using shell::Runs;
  const auto app = shell::state_param<state::AppState>();
  // Shared by generate_image and list_images, and captured by value because it is a local of this
  // function while the bodies are called later.
  auto records_json = [](const std::vector<types::ImageRecord>& records) {
    Json out = Json::array();
    for (const auto& record : records)
      out.push_back(types::to_json(record));
    return out;
  };

  dispatcher.add({.name = "generate_image",
                  .runs = Runs::Task,
                  .params = {app, shell::record_param<types::ImageRequest>("req")},
                  .body = [records_json](shell::Context& ctx) -> shell::Result {
                    auto records =
                        generate_image(ctx.app(), ctx.args.record<types::ImageRequest>("req"));
                    if (!records) return std::unexpected(std::move(records.error()));
                    return records_json(*records);
                  }});
  // Fires the signal and returns without waiting; the cancelled run reports its own end through
  // the generate_image reply.
  dispatcher.add({.name = "cancel_image", .body = [](shell::Context&) -> shell::Result {
                    cancel_signal().fire();
                    return Json(nullptr);
                  }});
  dispatcher.add({.name = "list_images",
                  .params = {app, {.key = "limit", .kind = Kind::Uint32, .optional = true}},
                  .body = [records_json](shell::Context& ctx) -> shell::Result {
                    // Without a limit 60 records are asked for. Others are forced into 1 to 500,
                    // so 0 becomes 1 and 1000 becomes 500.
                    std::uint64_t limit = ctx.args.opt_uint64("limit").value_or(60);
                    limit = std::clamp<std::uint64_t>(limit, 1, 500);
                    return records_json(list(ctx.app().data_dir, static_cast<std::size_t>(limit)));
                  }});
  dispatcher.add({.name = "delete_image",
                  .params = {app, {.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto done = delete_image(ctx.app(), ctx.args.text("id"));
                    if (!done) return std::unexpected(std::move(done.error()));
                    return Json(nullptr);
                  }});
  dispatcher.add({.name = "reveal_image", .params = {app, {.key = "id"}}, .body = reveal});
  dispatcher.add({.name = "image_data_url",
                  .params = {{.key = "path"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto url = image_data_url(ctx.args.text("path"));
                    if (!url) return std::unexpected(std::move(url.error()));
                    return Json(std::move(*url));
                  }});
  dispatcher.add({.name = "image_models",
                  .runs = Runs::Task,
                  .params = {app},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    Json out = Json::array();
                    for (const auto& row : image_models(ctx.app()))
                      out.push_back(types::to_json(row));
                    return out;
                  }});
  dispatcher.add(
      {.name = "local_image_status", .runs = Runs::Task, .params = {app}, .body = local_statuses});
  // Has no error path: a failed reading reaches the caller as a successful null.
  dispatcher.add({.name = "local_image_progress",
                  .runs = Runs::Task,
                  .params = {app, {.key = "providerId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return local_progress(ctx.app(), ctx.args.text("providerId"));
                  }});
}

} // namespace images
