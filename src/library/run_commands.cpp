// The library commands that reach the local model server: status and model
// choice, indexing, search and answers.
#include "library/commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/state.h"
#include "library/embed.h"
#include "library/index.h"
#include "library/lib.h"
#include "library/search.h"
#include "llm/route/resolve.h"
#include "ollama/cancel.h"
#include "ollama/chat_core/chat_core.h"
#include "ollama/endpoint.h"
#include "store/settings.h"
#include "text/text.h"

namespace library {
namespace {

using shell::Json;
using shell::Kind;
using shell::Result;

// The number of passages asked for when a command arrives without k.
constexpr std::size_t kDefaultK = 6;
// An answer reads at most this many passages, as the tool server returns.
constexpr std::uint64_t kMaxAskK = 10;

Json hits_json(const std::vector<search::Hit>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits)
    out.push_back(search::to_json(hit));
  return out;
}

// Stores the trimmed name, refusing one that is only white space. Whether the model is installed
// is not checked here; index_command does that before it starts.
Result set_embed_model(shell::Context& ctx) {
  std::string model(text::trim(ctx.args.text("model")));
  if (model.empty()) return std::unexpected(std::string("Choose an embedding model."));
  if (auto r = store::set_setting_value(*ctx.app().db, kEmbedModelSetting, Json(model)); !r)
    return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// Indexes one collection and reports progress on the onEvent channel. The checks come before the
// claim and the claim before the work: server connected, embedding model installed, endpoint
// usable, collection not already being indexed. The final summary is the command's result.
Result index_command(shell::Context& ctx) {
  auto& app = ctx.app();
  const std::string& id = ctx.args.text("id");
  const bool force = ctx.args.opt_boolean("force").value_or(false);
  const shell::Channel& channel = ctx.args.channel("onEvent");
  auto send = [&](const index::IndexEvent& e) { channel.send(index::to_json(e)); };
  // A refusal goes out twice, as an Error event on the channel and as the command's own error. The
  // event takes a copy of the message, so the move into the result must come second.
  auto refuse = [&](std::string message) -> Result {
    send({.kind = index::IndexEvent::Kind::Error, .message = message});
    return std::unexpected(std::move(message));
  };
  Lib lib = Lib::desktop(app);
  LibraryStatus status = status_core(app);
  if (!status.ollama_connected) return refuse(status.error.value_or("Ollama is not running."));
  if (!status.embed_installed)
    return refuse(fmt::format("The embedding model \"{}\" is not installed. Download it first.",
                              status.embed_model));
  auto endpoint = ollama::endpoint(app);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // The key holds the collection id, so two collections can be indexed at once while a second run
  // on the same one is refused. The guard must stay in scope until the run ends, as the cancelled
  // callback below asks it.
  auto guard = ollama::CancelGuard::claim(app, "library:index:" + id);
  if (!guard) return refuse("This collection is already being indexed.");

  // The name is used only in log lines. If the lookup fails it stays empty and indexing goes on.
  std::string name;
  if (auto c = lib.db([&](db::Connection& conn) { return db::get_collection(conn, id); }))
    name = c->name;
  store::log(*app.db, "info", "library",
             fmt::format("Indexing {} with {}", name, status.embed_model));
  // Both callbacks refer to locals of this command, so they must not be called after it returns.
  // The model comes from the same status that was checked above, so the model found installed is
  // the one used.
  index::Run run{.endpoint = *endpoint,
                 .collection_id = id,
                 .model = status.embed_model,
                 .force = force,
                 .cancelled = [&guard] { return guard->cancelled(); },
                 .emit = send};
  auto summary = index::index_collection(lib, ctx.runtime, run);
  if (!summary) {
    // The error text is needed for the event, the log and the result, so it is moved only in the
    // return.
    send({.kind = index::IndexEvent::Kind::Error, .message = summary.error()});
    store::log(*app.db, "error", "library",
               fmt::format("Indexing {} failed: {}", name, summary.error()));
    return std::unexpected(std::move(summary.error()));
  }
  store::log(*app.db, "info", "library",
             fmt::format("Indexed {}: {} new/changed, {} unchanged, {} failed in {} ms", name,
                         summary->indexed, summary->unchanged, summary->failed, summary->ms));
  return index::to_json(*summary);
}

// Returns the hits as a JSON array and reports failures as the command's error, without a channel.
// The kMaxAskK limit belongs to ask_command and is not applied here.
Result search_command(shell::Context& ctx) {
  auto& app = ctx.app();
  Lib lib = Lib::desktop(app);
  auto endpoint = ollama::endpoint(app);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto hits =
      ask::search_collections(lib, *endpoint, ctx.args.text_list("ids"), ctx.args.text("query"),
                              ctx.args.opt_uint64("k").value_or(kDefaultK));
  if (!hits) return std::unexpected(std::move(hits.error()));
  return hits_json(*hits);
}

// "[1] file · p.3\ntext\n\n[2] ..."
std::string sources_block(const std::vector<search::Hit>& hits) {
  std::string out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& hit = hits[i];
    if (i) out += "\n\n";
    // Numbers start at 1 and follow the order of the hits. The sources event carries the same list
    // in the same order, so a citation [2] in the answer means the second hit there.
    out += fmt::format("[{}] {}\n{}", i + 1, search::location(hit), hit.text);
  }
  return out;
}

// Finds passages, sends them as a sources event, then streams the model's answer on the same
// channel. Apart from an unusable endpoint, which is returned as the command's error, the failures
// checked here go out as an error event with a null result, so the caller must watch the channel
// to learn of them.
Result ask_command(shell::Context& ctx) {
  auto& app = ctx.app();
  const shell::Channel& channel = ctx.args.channel("onEvent");
  auto error = [&](const std::string& message) {
    channel.send(Json{{"type", "error"}, {"message", message}});
    return Json(nullptr);
  };
  Lib lib = Lib::desktop(app);
  auto endpoint = ollama::endpoint(app);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  const std::string& model = ctx.args.text("model");
  if (text::trim(model).empty()) return error("Choose a model to answer with.");
  // Resolved before the search, so an unusable model is reported without searching first.
  auto backend = llm::resolve(app, model);
  if (!backend) return error(backend.error());
  std::optional<std::string> provider;
  // Set only when the model resolves to an OpenAi backend. The name then tells the receiver,
  // through cloud_provider, and the log where the passages go; otherwise cloud_provider is null.
  if (auto* cloud = std::get_if<llm::OpenAi>(&*backend)) provider = cloud->target.name;
  const std::string& question = ctx.args.text("question");
  // A missing k gives 6, a k of 3 stays 3 and a k of 50 is cut to 10.
  auto hits =
      ask::search_collections(lib, *endpoint, ctx.args.text_list("ids"), question,
                              std::min(ctx.args.opt_uint64("k").value_or(kDefaultK), kMaxAskK));
  if (!hits) return error(hits.error());
  channel.send(Json{{"type", "sources"},
                    {"hits", hits_json(*hits)},
                    {"cloud_provider", provider ? Json(*provider) : Json(nullptr)}});
  // With no passages the model is not called. A fixed sentence goes out as a token, and the Done
  // event after it tells the receiver that the answer is complete.
  if (hits->empty()) {
    channel.send(Json{{"type", "token"}, {"text", "Nothing in these documents matched."}});
    channel.send(types::to_json(types::ChatEvent(types::ChatEvent::Done{})));
    return Json(nullptr);
  }
  // Records the number of passages and the provider, but not the question or the passage text.
  if (provider)
    store::log(*app.db, "info", "library",
               fmt::format("Library answer: question and {} passages sent to {}", hits->size(),
                           *provider));
  // The citation form asked for here has to match the numbering made by sources_block(). The
  // question is trimmed for the prompt only; the search received it as typed.
  std::string prompt = fmt::format(
      "Answer the question using ONLY the numbered sources below. Cite the sources you use "
      "inline like [1] or [2][3].\nIf the sources don't contain the answer, say you couldn't find "
      "it in these documents - don't guess.\nBe clear and concise.\n\nSOURCES:\n{}\n\nQUESTION: {}",
      sources_block(*hits), text::trim(question));
  // One user message holds everything, so each question stands alone and earlier answers are not
  // seen by the model.
  const std::vector<types::ChatMessage> messages{{.role = "user", .content = std::move(prompt)}};
  // The context window of 8192 tokens has to hold the sources and the question, so a change to
  // kMaxAskK or to passage length calls for a look at num_ctx too.
  ollama::chat_core_as(app, "library", ctx.args.text("askId"), model, messages,
                       {.temperature = 0.2, .num_ctx = 8192, .think = false},
                       [&](const types::ChatEvent& event) { channel.send(types::to_json(event)); });
  return Json(nullptr);
}

} // namespace

// Each entry declares the arguments its handler reads from ctx.args, so a key or kind changed here
// must change in the handler as well. An argument marked optional is read there through an opt_
// accessor with a default.
void register_run_commands(shell::Dispatcher& dispatcher) {
  auto app = shell::state_param<state::AppState>();
  dispatcher.add(
      {.name = "library_status",
       .runs = shell::Runs::Task,
       .params = {app},
       .body = [](shell::Context& ctx) -> Result { return to_json(status_core(ctx.app())); }});
  dispatcher.add({.name = "library_set_embed_model",
                  .params = {app, {.key = "model", .kind = Kind::Text}},
                  .body = set_embed_model});
  dispatcher.add({.name = "library_index",
                  .runs = shell::Runs::Task,
                  .params = {app,
                             {.key = "id", .kind = Kind::Text},
                             {.key = "force", .kind = Kind::Boolean, .optional = true},
                             {.key = "onEvent", .kind = Kind::Channel}},
                  .body = index_command});
  dispatcher.add({.name = "library_search",
                  .runs = shell::Runs::Task,
                  .params = {app,
                             {.key = "ids", .kind = Kind::TextList},
                             {.key = "query", .kind = Kind::Text},
                             {.key = "k", .kind = Kind::Uint64, .optional = true}},
                  .body = search_command});
  dispatcher.add({.name = "library_ask",
                  .runs = shell::Runs::Task,
                  .params = {app,
                             {.key = "askId", .kind = Kind::Text},
                             {.key = "ids", .kind = Kind::TextList},
                             {.key = "question", .kind = Kind::Text},
                             {.key = "model", .kind = Kind::Text},
                             {.key = "k", .kind = Kind::Uint64, .optional = true},
                             {.key = "onEvent", .kind = Kind::Channel}},
                  .body = ask_command});
}

} // namespace library
