/*
 * Answers the phone's requests about agent runs, and supplies the lists of projects, presets,
 * harnesses, models and usage that go with them. A handler reads its request from the routed call,
 * works on the application state through the host, and answers with JSON or an ApiError. Run data
 * is reduced before it leaves: folders are stripped, project paths become names and long texts are
 * clipped. Starts, resumes and follow-ups are held to the access that the saved Agent defaults
 * allow. Two answers outlive their handler: the event stream, which reads the run again from a
 * cursor, and the run detail, which is produced piece by piece on shared turns.
 */
#include "remote/server/agents.h"

#include <fmt/format.h>

#include <utf8.h>

#include <filesystem>
#include <stdexcept>

#include "agent/cli/catalogue.h"
#include "agent/harness.h"
#include "agent/registry.h"
#include "agent/session.h"
#include "agent/view.h"
#include "core/rt.h"
#include "core/state.h"
#include "http/events.h"
#include "providers/lists/models.h"
#include "remote/server/folders.h"
#include "remote/server/router.h"
#include "runs/continuation.h"
#include "runs/load.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"
#include "usage/summary.h"
#include "ziruvevir/entry.h"

namespace remote::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCut = "\n… (cut for the phone)";
constexpr std::chrono::milliseconds kReadEvery = 400ms;
// Events an event stream reads at a time; a longer log is read on at once.
constexpr std::size_t kStreamBatch = 256;

namespace rec = types::record;
constexpr auto kStartFields = std::tuple{
    rec::required("project_id", &StartReq::project_id),
    rec::required("model", &StartReq::model),
    rec::required("objective", &StartReq::objective),
    rec::nullable("harness", &StartReq::harness),
    rec::with_default("own_branch", &StartReq::own_branch),
    rec::with_default("web", &StartReq::web),
    rec::nullable("preset_id", &StartReq::preset_id),
};

constexpr auto kFollowFields = std::tuple{
    rec::required("instruction", &FollowReq::instruction),
    rec::nullable("access", &FollowReq::access),
    rec::nullable("harness", &FollowReq::harness),
    rec::nullable("model", &FollowReq::model),
};

// Compares the enumerators by number, so it holds only while types::Access is declared from the
// least access to the most.
types::Access lower(types::Access a, types::Access b) {
  return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

// External harnesses ask nothing: ask becomes read_only; cursor and
// antigravity always run read_only.
types::Access for_harness(types::Access access, types::Harness harness) {
  using types::Harness;
  // Tested before the requested level is looked at, so these two end up read_only whatever was
  // asked for.
  if (harness == Harness::Cursor || harness == Harness::Antigravity) return types::Access::ReadOnly;
  if (harness != Harness::Vessric && access == types::Access::Ask) return types::Access::ReadOnly;
  return access;
}

std::string no_session(std::string_view id) {
  return fmt::format("No agent session with id {}.", text::short_quote(id));
}

// The saved project's name for a folder, compared exactly; "" for none.
std::string project_name(const std::vector<store::Project>& projects, std::string_view path) {
  for (const auto& project : projects)
    if (project.path == path) return project.name;
  // Callers put this result in place of the run's project path, so a folder that is not saved
  // shows as an empty name and not as its path.
  return "";
}

// One open event stream: reads the run at once, then 400 ms after the end of
// each read (at once while a read stopped at its batch), and hands out what
// it read in order.
struct TailState : std::enable_shared_from_this<TailState> {
  std::shared_ptr<const Ctx> ctx;
  std::string run_id, device_id;
  // Gathered once when the stream opens and used to strip every event of it.
  RunFolders folders;
  // Encoded events that were read but not yet handed out. A new read starts only when this is
  // empty.
  std::deque<std::string> pending;
  // Where the next read begins: the request's `from` at first, then the length that each read
  // reports.
  std::uint64_t cursor = 0;
  // `finished` means that no further read is needed, though pending events still go out.
  // `first_poll` means that the next read skips the 400 ms wait; a read that stopped at its batch
  // sets it again.
  bool finished = false, first_poll = true;

  using Ready = std::move_only_function<void(std::optional<std::string>)>;

  // Serves pending events first, then the end, and reads only when neither applies. A read comes
  // back here with the same callback, so one call is answered once, perhaps after several reads
  // that found nothing.
  void next(Ready ready) {
    if (!pending.empty()) {
      auto event = std::move(pending.front());
      pending.pop_front();
      return ready(std::move(event));
    }
    if (finished) return ready(std::nullopt);
    // The callback can only be moved, but `read` is copied into the timer's function below.
    // Sharing the callback keeps `read` copyable.
    auto shared = std::make_shared<Ready>(std::move(ready));
    // A waiting timer must not keep a closed stream alive. When the state is gone, the read does
    // nothing and the callback is dropped.
    std::weak_ptr<TailState> weak = weak_from_this();
    auto read = [weak, shared] {
      if (auto self = weak.lock()) self->read(std::move(*shared));
    };
    if (first_poll) {
      first_poll = false;
      // When the runtime does not take the task, no read will ever answer, so the stream is ended
      // here.
      if (!ctx->runtime->spawn(read)) (*shared)(std::nullopt);
      return;
    }
    auto& runtime = *ctx->runtime;
    // The timer only hands the read to the runtime, so the store is not read inside the timer's
    // own callback.
    runtime.after(kReadEvery, [&runtime, read] { runtime.spawn(read); });
  }

  void read(Ready ready) {
    // Asked again at each read and not just when the stream opens, so a device that is unpaired
    // meanwhile loses its stream at the next read.
    if (!ctx->auth->is_paired(device_id)) return ready(std::nullopt);
    bool more = false;
    auto tail = agent::read_events(
        ctx->host->state(), run_id, cursor, [&](std::size_t, types::AgentEventRecord record) {
          // The 257th record of a read is refused, not lost: returning false stops the reader, and
          // `more` records that the log goes on.
          if (pending.size() >= kStreamBatch) {
            more = true;
            return false;
          }
          std::string data;
          try {
            types::Json event = to_json(trim_event(std::move(record.event)));
            strip_folders(event, folders);
            data = types::dump(event);
          } catch (const std::exception&) {
            // An event that cannot be encoded still goes out as an empty object, which keeps one
            // message for each record read.
            data = "{}";
          }
          pending.push_back(std::move(data));
          return true;
        });
    if (!tail) return ready(std::nullopt);
    cursor = tail->length;
    if (more) {
      first_poll = true; // the rest is read as soon as this batch is out
    } else if (final_state(tail->state)) {
      // Reached only when the batch did not fill. A run in a final state may still have unread
      // events, and finishing while `more` is set would cut them off.
      finished = true;
    }
    // Back through next, which hands out the first new event, ends a finished stream, or sets the
    // timer when nothing was read.
    next(std::move(ready));
  }
};

// Holds the stream's lasting reference to its state. Destroying it is what makes the weak pointer
// of a waiting read come up empty.
class Tail final : public http::EventSource {
public:
  explicit Tail(std::shared_ptr<TailState> state) : state_(std::move(state)) {}
  void next(std::move_only_function<void(std::optional<std::string>)> ready) override {
    state_->next(std::move(ready));
  }

private:
  std::shared_ptr<TailState> state_;
};

// A detail goes out in pieces of about this many bytes of events (a piece
// is held until it is written), read this many records at a time.
constexpr std::size_t kDetailPiece = 16 * 1024;
// Bounds the work of one turn by records as well as by bytes, so a piece of many tiny events can
// end well before 16 KB.
constexpr std::size_t kPieceRecords = 64;
// A stored run's outline reads this many events a turn.
constexpr std::size_t kOutlineBatch = 1024;

constexpr std::string_view kBusy =
    "The computer is busy sending other runs. Try again in a moment.";

// One run detail as it is sent: the outline's JSON up to the event list, the
// events (trimmed for the phone) a piece at a time through the run's event
// reader, then the rest of the outline. Each piece is read and encoded on a
// turn of `detail_turns`, given back before the piece is written.
struct DetailState : std::enable_shared_from_this<DetailState> {
  std::shared_ptr<const Ctx> ctx;
  std::string run_id;
  // Null selects the stored run in both outline and produce. When set, the shared pointer keeps
  // the session readable until the detail is sent.
  std::shared_ptr<agent::Session> live; // or the stored run
  RunFolders folders;
  // `piece` is the text being written now. `rest` is the end of the outline from the bracket that
  // closes the event list, kept until the last event is out.
  std::string piece, rest;
  // `index` is the next record to read, `length` the number of events when the outline was taken,
  // and `sent` the number already encoded, which decides the commas.
  std::size_t index = 0, length = 0, sent = 0;
  enum class Stage { Outline, Events, Ended } stage = Stage::Outline;
  // Tells the first call of next, whose piece the outline has already made, from the later ones.
  bool outline_sent = false;
  // A stored run's outline as it is gathered.
  std::optional<agent::StoredOutline> gathered;

  using Ready = std::move_only_function<void(http::Piece)>;
  enum class Outlined { More, Done, Gone };

  // Reads the outline on turns, then answers its head with the outline as
  // the body's first piece; 404 when the run is gone by then, 503 when its
  // first turn did not come in time.
  void begin(http::Respond respond, Turns::Wait wait = Turns::Wait::Patient) {
    auto shared = std::make_shared<http::Respond>(std::move(respond));
    auto& runtime = *ctx->runtime;
    // The callback holds a strong reference because no response body owns this state yet. Later
    // pieces use a weak one, since by then the body does.
    detail_turns().take(
        runtime,
        [self = shared_from_this(), shared](bool turn) {
          // No turn was granted on this path, so there is none to give back.
          if (!turn) return (*shared)(error_response(ApiError::make(503, kBusy)));
          auto work = [self, shared] {
            Outlined outlined = Outlined::Gone;
            std::optional<ApiError> failed;
            try {
              outlined = self->outline();
            } catch (const std::exception& e) {
              // Caught here so that the turn below is given back even when the outline throws.
              failed = ApiError::make(500, e.what());
            }
            detail_turns().give_back();
            if (failed) return (*shared)(error_response(*failed));
            // Asks for a new turn for each batch instead of looping, so other details can run in
            // between. With 1024 events a turn, a stored run of 2500 events needs at least three
            // turns; `gathered` carries the progress from one to the next.
            if (outlined == Outlined::More)
              return self->begin(std::move(*shared), Turns::Wait::UnderWay);
            if (outlined == Outlined::Gone)
              return (*shared)(error_response(ApiError::make(404, no_session(self->run_id))));
            http::Response response{.status = 200,
                                    .headers = {{"content-type", "application/json"}}};
            // From here the response body owns the state, and closing the response releases it.
            response.body = std::make_unique<Detail>(self);
            (*shared)(std::move(response));
          };
          // When the runtime does not take the work, its own give_back never runs, so the turn is
          // returned here.
          if (!detail_turns().run(*self->ctx->runtime, std::move(work))) {
            detail_turns().give_back();
            (*shared)(error_response(ApiError::make(503, kBusy)));
          }
        },
        wait);
  }

  void next(Ready ready) {
    if (!outline_sent) {
      outline_sent = true;
      // This piece was made by outline(), so it needs no turn.
      return ready(data());
    }
    // The piece was written: its memory is let go while the next waits.
    piece = std::string();
    // The last data piece and the end are separate answers: `stage` is already Ended while that
    // piece is written, and the following call lands here.
    if (stage == Stage::Ended) return ready(http::Piece{.kind = http::Piece::Kind::End});
    auto shared = std::make_shared<Ready>(std::move(ready));
    // Each way out of this callback gives the turn back once: when the response is gone, after the
    // work, or when the work could not be run. A missed one would leave fewer turns for every
    // later detail.
    detail_turns().take(
        *ctx->runtime,
        [weak = weak_from_this(), shared](bool) {
          auto self = weak.lock();
          if (!self) {
            detail_turns().give_back();
            return (*shared)(http::Piece{.kind = http::Piece::Kind::Error});
          }
          auto work = [self, shared] {
            // Starts as an error, so an exception in produce() ends the body as broken. The 200
            // head has already been answered by then, so no error status can be sent.
            http::Piece out{.kind = http::Piece::Kind::Error};
            try {
              out = self->produce();
            } catch (const std::exception&) {
            }
            detail_turns().give_back();
            (*shared)(out);
          };
          if (!detail_turns().run(*self->ctx->runtime, std::move(work))) {
            detail_turns().give_back();
            (*shared)(http::Piece{.kind = http::Piece::Kind::Error});
          }
        },
        Turns::Wait::UnderWay);
  }

  // The text stays in `piece` until next is called again, which is the sign that it was written.
  http::Piece data() { return http::Piece{.kind = http::Piece::Kind::Data, .data = piece}; }

  // The next piece of events; the rest of the outline once they are all
  // sent, the log ended early (rows the store lost) or the run is gone.
  http::Piece produce() {
    // The size is tested before an event is added, so the last one may pass the mark. The extra
    // eighth, 2 KB on top of 16 KB, takes a usual overshoot without another allocation.
    piece.reserve(kDetailPiece + kDetailPiece / 8);
    auto each = [&](std::size_t at, types::AgentEventRecord record) {
      // Events added after the outline was taken are left out, so the list agrees with the length
      // found then. A refused record stays unread and opens the next piece.
      if (at >= length || piece.size() >= kDetailPiece) return false;
      // Goes by the events sent over the whole detail, not in this piece, so the pieces join into
      // one valid list.
      if (sent > 0) piece += ',';
      record.event = trim_event(std::move(record.event));
      types::Json event = to_json(record);
      strip_folders(event, folders);
      piece += types::dump(event);
      ++sent;
      // Moved only after the event is in the piece. It follows the record's own position, so
      // positions the store has lost are passed over.
      index = at + 1;
      return true;
    };
    const std::size_t before = index;
    bool gone = false;
    if (live)
      live->read_events(index, each, kPieceRecords);
    else
      gone = !agent::read_events(ctx->host->state(), run_id, index, each, kPieceRecords);
    // A piece starts empty, so the first record below `length` is always taken. An unchanged index
    // therefore means that the reader had nothing, and without that test the stream would send
    // empty pieces without end. In all three cases `rest` closes the JSON, even if the list came
    // out short.
    if (gone || index >= length || index == before) {
      piece += rest;
      stage = Stage::Ended;
    }
    return data();
  }

  // The run's summary, changed files and meter as `agent_get` gives them; a
  // stored run's are gathered from its events, a batch a turn. Done, the
  // first piece is ready.
  Outlined outline() {
    auto& app = ctx->host->state();
    types::AgentSession view;
    if (live) {
      // View and count come from a single call, so they describe the same moment of a run that may
      // still be growing.
      auto [outlined, count] = live->outline();
      view = std::move(outlined);
      length = count;
    } else {
      // Opened on the first turn only; later turns go on with the same gathering.
      if (!gathered) gathered = agent::StoredOutline::open(app, run_id);
      if (!gathered) return Outlined::Gone;
      const auto read = gathered->read(app, kOutlineBatch);
      if (read == agent::StoredOutline::Read::Gone) return Outlined::Gone;
      if (read == agent::StoredOutline::Read::More) return Outlined::More;
      auto outlined = std::move(*gathered).finish();
      gathered.reset();
      view = std::move(outlined.view);
      length = outlined.length;
    }
    // When the projects cannot be read, the detail is still sent, with an empty project name.
    const auto projects = project_list(app).value_or(std::vector<store::Project>{});
    // Must come before the next line, which replaces the project path in the summary that
    // run_folders reads.
    folders = run_folders(app, view.summary);
    view.summary.project_path = project_name(projects, view.summary.project_path);
    types::Json outlined = to_json(view);
    strip_folders(outlined["summary"], folders);
    // Encoded separately only to learn its length inside the whole. This relies on `summary` being
    // the first member and the empty `events` the second. For the summary {"id":"a"} of 10 bytes
    // the cut falls at 11 + 10 + 11 = 32, just after the opening bracket, and `rest` begins with
    // the closing one.
    const std::string summary = types::dump(outlined["summary"]);
    std::string whole = types::dump(outlined);
    // `{"summary":` then the summary, then `,"events":[` with the list empty.
    const std::size_t list = std::string_view(R"({"summary":)").size() + summary.size() +
                             std::string_view(R"(,"events":[)").size();
    rest = whole.substr(list);
    whole.resize(list);
    piece = std::move(whole);
    // A run without events is sent as one complete piece and never enters produce().
    stage = length > 0 ? Stage::Events : Stage::Ended;
    if (stage == Stage::Ended) piece += rest;
    return Outlined::Done;
  }

  class Detail final : public http::Stream {
  public:
    explicit Detail(std::shared_ptr<DetailState> state) : state_(std::move(state)) {}
    void next(std::move_only_function<void(http::Piece)> ready) override {
      state_->next(std::move(ready));
    }

  private:
    std::shared_ptr<DetailState> state_;
  };
};

} // namespace

// Any other text, the empty one included, counts as still running, so an event stream goes on
// reading.
bool final_state(std::string_view state) {
  return state == "done" || state == "failed" || state == "stopped" || state == "interrupted";
}

// Gives back the trimmed id, so " run-1 " yields "run-1". The limit of 64 applies after trimming,
// and only ASCII letters, digits, hyphen and underscore pass.
std::optional<std::string> safe_id(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  for (char c : trimmed)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return std::nullopt;
  return std::string(trimmed);
}

bool same_path(std::string_view a, std::string_view b) {
  // Equal texts match without touching the disk, so a project whose folder no longer exists still
  // matches itself. Different texts need both folders to exist, since canonical fails otherwise;
  // it also resolves links, so two routes to one folder are equal.
  if (a == b) return true;
  std::error_code ec;
  const auto x = fs::canonical(fs::path(a), ec);
  if (ec) return false;
  const auto y = fs::canonical(fs::path(b), ec);
  if (ec) return false;
  return x == y;
}

std::string plain(std::string_view text, std::size_t limit) {
  // The unchecked decoder below does no validation of its own, so it must be given valid UTF-8.
  const std::string valid = text::valid_utf8(text);
  std::string kept;
  std::size_t count = 0;
  for (auto it = valid.begin(); it != valid.end() && count < limit;) {
    auto start = it;
    const char32_t c = utf8::unchecked::next(it);
    // Control characters, line breaks among them, are dropped without counting towards the limit:
    // "a", a line break and "b" with a limit of 2 gives "ab".
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    kept.append(start, it);
    ++count;
  }
  return kept;
}

std::expected<std::vector<store::Project>, std::string> project_list(state::AppState& app) {
  // The lock lasts until the query has returned. None of the callers here holds it when calling.
  auto db = app.db->lock();
  return store::list_projects(db.conn());
}

std::expected<types::AgentSessionSummary, ApiError> phone_run(Host& host, std::string_view id) {
  auto safe = safe_id(id);
  // safe_id trims, so the comparison refuses an id that is valid only without its surrounding
  // spaces.
  if (!safe || *safe != id) return std::unexpected(ApiError::make(400, "That is not a run id."));
  auto& app = host.state();
  auto summary = agent::get_summary(app, id);
  if (!summary) return std::unexpected(ApiError::make(404, no_session(id)));
  auto projects = project_list(app);
  if (!projects) return std::unexpected(ApiError::make(500, projects.error()));
  // The run's project must still be among the saved ones; otherwise the run counts as not found
  // for the phone.
  for (const auto& project : *projects)
    if (same_path(summary->project_path, project.path)) return std::move(*summary);
  return std::unexpected(ApiError::make(404, "That project is not saved on the computer."));
}

void log_phone(const Ctx& ctx, std::string_view device_name, std::string_view what) {
  store::log(*ctx.host->state().db, "info", "remote",
             fmt::format("{} · from phone ({})", what, plain(device_name, 60)));
}

std::expected<types::Json, ApiError>
blocking(const Ctx& ctx, std::function<std::expected<types::Json, std::string>()> work) {
  std::expected<types::Json, std::string> result;
  try {
    // Callers pass work that captures their locals by reference, which depends on this call
    // returning only once the work has ended. An exception becomes a 500, an error returned by the
    // work a 400.
    result = ctx.runtime->run_blocking(std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(ApiError::make(500, e.what()));
  }
  if (!result) return std::unexpected(ApiError::make(400, result.error()));
  return std::move(*result);
}

std::string clip(std::string_view text, std::size_t limit) {
  const std::string_view head = text::first_chars(text, limit);
  // The head is a prefix, so equal byte sizes mean that nothing was cut. The limit counts
  // characters and the mark comes on top: 501 characters with a limit of 500 become 500 plus the
  // mark, while exactly 500 stay as they are.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += kCut;
  return out;
}

void clip_values(types::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // `text` refers into `value`, but clip has built its own string before the assignment replaces
    // it.
    if (text::first_chars(text, 500).size() != text.size()) value = clip(text, 500);
  } else if (value.is_array() || value.is_object()) {
    // Goes down through nested lists and objects. Only values are clipped; an object's keys stay
    // whole.
    for (auto& element : value)
      clip_values(element);
  }
}

types::AgentEvent trim_event(types::AgentEvent event) {
  using E = types::AgentEvent;
  // Kinds of event that are not named in this chain go out unchanged.
  if (auto* call = std::get_if<E::ToolCall>(&event)) {
    clip_values(call->args);
  } else if (auto* result = std::get_if<E::ToolResult>(&event)) {
    result->output = clip(result->output, 4000);
  } else if (auto* request = std::get_if<E::ApprovalRequest>(&event)) {
    request->preview = clip(request->preview, 4000);
  } else if (auto* context = std::get_if<E::Context>(&event)) {
    context->note = clip(context->note, 500);
    for (auto& item : context->items) {
      item.name = clip(item.name, 500);
      item.detail = clip(item.detail, 500);
    }
  }
  return event;
}

http::Response agents_events(std::shared_ptr<const Ctx> ctx, const http::Routed& routed) {
  auto query = http::Query::of(routed);
  if (!query) return std::move(query.error());
  auto from = query->opt_u64("from");
  if (!from) return std::move(from.error());
  const std::string id(routed.param("id"));
  // Looked up before the stream opens, because an unknown run can be answered with a 404 only
  // while no head has been sent.
  auto summary = agent::get_summary(ctx->host->state(), id);
  if (!summary) return error_response(ApiError::make(404, no_session(id)));
  auto state = std::make_shared<TailState>();
  state->ctx = ctx;
  state->run_id = id;
  state->folders = run_folders(ctx->host->state(), *summary);
  state->device_id = device_of(routed).id;
  // Without `from` the stream starts at the run's first event.
  state->cursor = from->value_or(0);
  http::Response response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}};
  response.body = http::event_stream(*ctx->runtime, std::make_unique<Tail>(std::move(state)));
  return response;
}

http::Response agents_list(const Ctx& ctx, const http::Routed&) {
  auto& app = ctx.host->state();
  const auto projects = project_list(app).value_or(std::vector<store::Project>{});
  auto all = agent::list_all(app);
  if (all.size() > 50) all.resize(50);
  types::Json list = types::Json::array();
  for (auto& summary : all) {
    // Taken before the project path is replaced by its name, as the folders are worked out from
    // the summary.
    const RunFolders folders = run_folders(app, summary);
    summary.project_path = project_name(projects, summary.project_path);
    types::Json row = to_json(summary);
    strip_folders(row, folders);
    list.push_back(std::move(row));
  }
  return json_response(200, list);
}

Turns& detail_turns() {
  // One object for the whole process, made at the first call, so all details compete for the same
  // turns however many requests arrive.
  static auto turns = Turns::make(4, std::chrono::seconds(10));
  return *turns;
}

void agents_get(std::shared_ptr<const Ctx> ctx, const http::Routed& routed, http::Respond respond) {
  auto& app = ctx->host->state();
  const std::string id(routed.param("id"));
  auto state = std::make_shared<DetailState>();
  // A session in the registry is preferred to the store. The store is asked only whether the run
  // exists, so an unknown id gets its 404 without waiting for a turn.
  if (auto session = app.agents->get(id)) {
    state->live = std::move(*session);
  } else {
    auto db = app.db->lock();
    if (!runs::load_run(db.conn(), id))
      return respond(error_response(ApiError::make(404, no_session(id))));
  }
  state->ctx = std::move(ctx);
  state->run_id = id;
  state->begin(std::move(respond));
}

http::Response agents_stop(const Ctx& ctx, const http::Routed& routed) {
  auto& app = ctx.host->state();
  // Looks only in the registry, so a run that is merely stored is answered with a 404.
  auto session = app.agents->get(routed.param("id"));
  if (!session) return error_response(ApiError::make(404, session.error()));
  (*session)->stop();
  store::log(*app.db, "info", "remote",
             fmt::format("[{}] stopped an agent", device_of(routed).name));
  return json_response(200, {{"ok", true}});
}

http::Response agents_resume(const Ctx& ctx, const http::Routed& routed) {
  auto& app = ctx.host->state();
  const std::string id(routed.param("id"));
  runs::ResumeRecord record;
  // One pass over the events yields both the outline and the record from which the configuration
  // is rebuilt.
  auto outlined =
      agent::run_outline(app, id, [&](const types::AgentEventRecord& each) { record.push(each); });
  if (!outlined) return error_response(ApiError::make(404, outlined.error()));
  auto built = record.config(outlined->config, outlined->view.summary);
  if (!built) return error_response(ApiError::make(400, built.error()));
  auto projects = project_list(app);
  if (!projects) return error_response(ApiError::make(500, projects.error()));
  const auto [ceiling, steps] = saved_agent_defaults(app);
  if (built->harness != types::Harness::Vessric)
    return error_response(ApiError::make(400, "The phone can only resume runs of the built-in "
                                              "harness. Resume this one on the computer."));
  const std::string_view model = text::trim(built->model);
  if (model.empty() || model.size() > 200)
    return error_response(ApiError::make(400, "Choose a model first."));
  const store::Project* project = nullptr;
  // Paths are compared through same_path because the rebuilt configuration holds a folder and no
  // project id. The pointer stays valid as `projects` is not changed afterwards.
  for (const auto& p : *projects)
    if (same_path(built->project_path, p.path)) {
      project = &p;
      break;
    }
  if (!project)
    return error_response(ApiError::make(404, "That project is not saved on the computer."));
  types::AgentConfig config = std::move(*built);
  // The run may have been started under wider defaults. It resumes with the lesser of its own
  // access and what is allowed now, and with the present step limit in place of its own.
  config.access = lower(config.access, ceiling);
  // Thinking, image model, library, skills, Claude setup and MCP are switched off, the same set
  // that a start from a preset leaves out.
  config.think = false;
  config.max_steps = steps;
  config.image_model.reset();
  config.library.reset();
  config.skills.clear();
  config.claude_setup = false;
  config.mcp = false;
  auto resumed = ctx.host->resume_agent(id, std::move(config));
  if (!resumed) return error_response(ApiError::make(400, resumed.error()));
  store::log(
      *app.db, "info", "remote",
      fmt::format("[{}] resumed an agent on {}", device_of(routed).name, plain(project->name, 80)));
  return json_response(200, {{"id", *resumed}});
}

http::Response harnesses(const Ctx& ctx, const http::Routed&) {
  types::Json out = types::Json::array();
  std::vector<agent::cli::HarnessInfo> rows;
  try {
    rows = ctx.runtime->run_blocking([] { return agent::agent_harnesses(); });
  } catch (const std::exception&) {
    // A failed lookup is answered as an empty list with status 200, so the phone sees no harnesses
    // and no error.
    return json_response(200, out);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    types::Json row = types::Json::object();
    // Goes by position: the fifth row and those after it are marked. Reordering the list from
    // agent_harnesses would change which ones.
    row["experimental"] = i >= 4;
    row["harness"] = std::string(types::to_string(rows[i].harness));
    row["installed"] = rows[i].installed;
    row["name"] = rows[i].name;
    // The member is kept but left empty, so the phone is not told where the program is installed.
    row["path"] = nullptr;
    out.push_back(std::move(row));
  }
  return json_response(200, out);
}

http::Response projects(const Ctx& ctx, const http::Routed&) {
  auto list = project_list(ctx.host->state());
  if (!list) return error_response(ApiError::make(500, list.error()));
  types::Json out = types::Json::array();
  for (const auto& project : *list) {
    types::Json row = types::Json::object();
    row["added_at"] = project.added_at;
    row["id"] = project.id;
    row["name"] = project.name;
    // Left empty so the folder stays on the computer; a start names its project by id.
    row["path"] = "";
    out.push_back(std::move(row));
  }
  return json_response(200, out);
}

http::Response presets_list(const Ctx& ctx, const http::Routed&) {
  auto& app = ctx.host->state();
  const auto stored = store::setting(*app.db, "agent_presets");
  const auto list = presets::from_setting(stored);
  std::optional<std::string> chosen;
  // A stored default wins. With no preset setting stored at all, the built-in one is the default;
  // with presets stored but no default named, no row is marked.
  if (auto named = store::setting(*app.db, "agent_preset_default"); named && named->is_string())
    chosen = named->get<std::string>();
  else if (!stored)
    chosen = "builtin-claude";
  types::Json out = types::Json::array();
  for (const auto& preset : list) {
    types::Json row = types::Json::object();
    row["default"] = chosen && *chosen == preset.id;
    row["harness"] = std::string(types::to_string(preset.harness));
    row["icon"] = preset.icon ? types::Json(*preset.icon) : types::Json(nullptr);
    row["id"] = preset.id;
    row["name"] = preset.name;
    out.push_back(std::move(row));
  }
  return json_response(200, out);
}

types::AgentConfig preset_start_config(const std::string& project_path,
                                       const presets::Preset& preset, const std::string& objective,
                                       types::Access defaults_access,
                                       std::uint32_t defaults_max_steps, bool own_branch) {
  // The access is first lowered to the defaults and then fitted to the harness. The steps are the
  // smaller of the two limits: with defaults of 50, a preset of 200 gives 50, one of 20 gives 20
  // and one without a limit gives 50. The preset's own branch choice overrides the request's, and
  // web access stays off even if the request asks for it.
  return types::AgentConfig{
      .project_path = project_path,
      .model = preset.model,
      .objective = objective,
      .access = for_harness(lower(preset.access, defaults_access), preset.harness),
      .think = false,
      .max_steps =
          preset.max_steps ? std::min(*preset.max_steps, defaults_max_steps) : defaults_max_steps,
      .image_model = std::nullopt,
      .library = std::nullopt,
      .harness = preset.harness,
      .skills = {},
      .claude_setup = false,
      .mcp = false,
      .own_branch = preset.own_branch.value_or(own_branch),
      .access_before_switch = std::nullopt,
      .auto_free = false,
      .auto_mode = preset.auto_mode,
      .web = false,
  };
}

namespace {

// The saved preset the request names; none when it names none.
std::expected<std::optional<presets::Preset>, http::Response> named_preset(state::AppState& app,
                                                                           const StartReq& body) {
  std::optional<presets::Preset> preset;
  // A missing or empty id is a success without a preset. Only an id that matches nothing becomes
  // the 404.
  if (!body.preset_id || body.preset_id->empty()) return preset;
  for (auto& p : presets::load(app))
    if (p.id == *body.preset_id) {
      preset = std::move(p);
      break;
    }
  if (!preset)
    return std::unexpected(
        error_response(ApiError::make(404, "That preset is not saved on the computer.")));
  return preset;
}

struct StartModel {
  std::string model;
  bool auto_free = false;
};

// The request's model, else the preset's, else (for our own agent without a
// preset) the automatic pick.
StartModel start_model(state::AppState& app, const StartReq& body, types::Harness harness,
                       const std::optional<presets::Preset>& preset) {
  StartModel chosen{.model = std::string(text::trim(body.model))};
  if (chosen.model.empty() && preset) chosen.model = preset->model;
  if (chosen.model.empty() && harness == types::Harness::Vessric && !preset) {
    // A throwaway configuration: fill_agent_model writes its pick into one, and only the model and
    // the automatic flag are taken over. The model can still be empty afterwards, which
    // agents_start refuses.
    types::AgentConfig scratch{.harness = types::Harness::Vessric};
    ziruvevir::fill_agent_model(app, scratch);
    chosen.model = scratch.model;
    chosen.auto_free = scratch.auto_free;
  }
  return chosen;
}

// The configuration of a run started without a preset, within the Agent
// defaults.
types::AgentConfig direct_start_config(const StartReq& body, const std::string& project_path,
                                       types::Harness harness, const StartModel& chosen,
                                       const std::string& objective, types::Access access,
                                       std::uint32_t steps) {
  using types::Harness;
  // Claude and Codex get web access only when no model is named, and harnesses not listed here
  // never do. With a model named for Claude, a request for web access is dropped without an error.
  const bool open_web =
      harness == Harness::Vessric || harness == Harness::Gemini || harness == Harness::OpenCode ||
      harness == Harness::Grok ||
      ((harness == Harness::Claude || harness == Harness::Codex) && chosen.model.empty());
  return types::AgentConfig{.project_path = project_path,
                            .model = chosen.model,
                            .objective = objective,
                            .access = for_harness(access, harness),
                            .think = false,
                            .max_steps = steps,
                            .harness = harness,
                            .own_branch = body.own_branch,
                            .auto_free = chosen.auto_free,
                            .web = body.web && open_web};
}

std::string started_text(const std::string& project_name, const types::AgentConfig& config) {
  const std::string_view name = agent::harness_name(config.harness);
  const bool external = config.harness != types::Harness::Vessric;
  // With model m1 on an external harness H the text reads "with m1 via H", and without a model
  // just "with H". Our own harness is named only when the model is empty.
  return fmt::format("started an agent on {} with {}{}{}{}", plain(project_name, 80),
                     config.model.empty() ? std::string(name) : plain(config.model, 120),
                     external && !config.model.empty() ? fmt::format(" via {}", name) : "",
                     config.own_branch ? " on its own branch" : "",
                     config.web ? " with web access" : "");
}

} // namespace

http::Response agents_start(const Ctx& ctx, const http::Routed& routed) {
  using types::Harness;
  auto body = http::json_body<StartReq>(routed);
  if (!body) return std::move(body.error());
  auto& app = ctx.host->state();
  const std::string objective(text::trim(body->objective));
  if (objective.empty() || text::first_chars(objective, 4000).size() != objective.size())
    return error_response(
        ApiError::make(400, "Describe what the agent should do (up to 4000 characters)."));
  auto named = named_preset(app, *body);
  if (!named) return std::move(named.error());
  const std::optional<presets::Preset>& preset = *named;
  // A preset decides the harness, and one named in the request is then ignored.
  const Harness harness = preset ? preset->harness : body->harness.value_or(Harness::Vessric);
  const StartModel chosen = start_model(app, *body, harness, preset);
  const auto choose = [] { return error_response(ApiError::make(400, "Choose a model first.")); };
  // An empty model is let through for an external harness, and for a preset, whose model is filled
  // in further down. The limit of 200 counts bytes.
  if (chosen.model.size() > 200 || (chosen.model.empty() && harness == Harness::Vessric && !preset))
    return choose();
  auto projects = project_list(app);
  if (!projects) return error_response(ApiError::make(500, projects.error()));
  const store::Project* project = nullptr;
  for (const auto& p : *projects)
    if (p.id == body->project_id) project = &p;
  if (!project)
    return error_response(ApiError::make(404, "That project is not saved on the computer."));
  const auto [access, steps] = saved_agent_defaults(app);

  types::AgentConfig config;
  if (preset) {
    config =
        preset_start_config(project->path, *preset, objective, access, steps, body->own_branch);
    // start_model prefers the model named in the request, so this can replace the preset's own.
    config.model = chosen.model;
    ziruvevir::fill_agent_model(app, config);
    // Tested again because the fill may have found nothing. An external harness may go on without
    // a model.
    if (config.model.empty() && config.harness == Harness::Vessric) return choose();
  } else {
    config = direct_start_config(*body, project->path, harness, chosen, objective, access, steps);
  }
  auto started = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto id = ctx.host->start_agent(config);
    if (!id) return std::unexpected(id.error());
    return types::Json(*id);
  });
  if (!started) return error_response(started.error());

  store::log(*app.db, "info", "remote",
             fmt::format("[{}] {}", device_of(routed).name, started_text(project->name, config)));
  return json_response(200, {{"id", *started}});
}

// An empty result means that the run's access is carried over unchanged. A requested level is not
// lowered to the ceiling here; agents_follow_up has already refused one above it.
std::optional<types::Access> follow_up_access(std::optional<types::Access> requested,
                                              types::Access run_access, types::Access ceiling,
                                              types::Harness harness) {
  using types::Harness;
  if (harness == Harness::Cursor || harness == Harness::Antigravity) return types::Access::ReadOnly;
  types::Access level = requested.value_or(lower(run_access, ceiling));
  if (harness != Harness::Vessric && level == types::Access::Ask) level = types::Access::ReadOnly;
  // Compared after the harness rule. An Ask run continued without a request on Claude, under a
  // ceiling that permits Ask, becomes ReadOnly; that differs from the run's level, so it is
  // returned explicitly.
  if (!requested && level == run_access) return std::nullopt;
  return level;
}

http::Response agents_follow_up(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<FollowReq>(routed);
  if (!body) return std::move(body.error());
  const std::string instruction(text::trim(body->instruction));
  if (instruction.empty() || text::first_chars(instruction, 20000).size() != instruction.size())
    return error_response(
        ApiError::make(400, "Write what you want changed (up to 20000 characters)."));
  if (body->model && body->model->size() > 200)
    return error_response(ApiError::make(400, "That model name is too long."));
  const std::string id(routed.param("id"));
  if (auto run = phone_run(*ctx.host, id); !run) return error_response(run.error());
  auto& app = ctx.host->state();
  const auto [ceiling, steps] = saved_agent_defaults(app);
  // A request above the ceiling is refused with a message and not lowered silently, unlike the
  // level inherited from the run.
  if (body->access && static_cast<int>(*body->access) > static_cast<int>(ceiling))
    return error_response(ApiError::make(400, "The phone cannot give an agent more access than "
                                              "Settings > Agent defaults allows. Choose that or "
                                              "less."));
  auto config = agent::run_config(app, id);
  if (!config) return error_response(ApiError::make(404, config.error()));
  // The follow-up may move to another harness, so the access is worked out for the one that will
  // run and not for the earlier one.
  const auto harness = body->harness.value_or(config->harness);
  const auto access = follow_up_access(body->access, config->access, ceiling, harness);
  auto started = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto next = ctx.host->follow_up(id, instruction, access, body->harness, body->model);
    if (!next) return std::unexpected(next.error());
    return types::Json(*next);
  });
  if (!started) return error_response(started.error());
  log_phone(ctx, device_of(routed).name, "asked an agent for changes");
  return json_response(200, {{"id", *started}});
}

http::Response models(const Ctx& ctx, const http::Routed&) {
  types::Json out = types::Json::array();
  for (const auto& model : providers::list_all_models_core(ctx.host->state()))
    out.push_back(to_json(model));
  return json_response(200, out);
}

http::Response usage(const Ctx& ctx, const http::Routed&) {
  auto& app = ctx.host->state();
  // Held until the handler returns, so the summary is read under a single lock.
  auto db = app.db->lock();
  auto summary = usage::summary_db(db.conn(), usage::local_now());
  if (!summary) return error_response(ApiError::make(500, summary.error()));
  return json_response(200, to_json(*summary));
}

} // namespace remote::server

namespace types {
// The minimum of 3 equals the number of required fields at the head of kStartFields, so the two
// belong together when a required field is added.
template <>
std::expected<remote::server::StartReq, std::string>
read<remote::server::StartReq>(const Json& value) {
  return types::record::read<remote::server::StartReq>(
      value, {.name = "StartReq", .positional_min = 3}, remote::server::kStartFields);
}
// Here the minimum is 1, for the instruction, the only required field and the first in
// kFollowFields.
template <>
std::expected<remote::server::FollowReq, std::string>
read<remote::server::FollowReq>(const Json& value) {
  return types::record::read<remote::server::FollowReq>(
      value, {.name = "FollowReq", .positional_min = 1}, remote::server::kFollowFields);
}
} // namespace types
