/*
 * Runs a tool server as a child process and turns its line-by-line JSON-RPC traffic into blocking
 * calls. A call registers a promise under a fresh id, writes one line and waits on the future; the
 * stdout reader thread parses what comes back and completes the promise with that id, or replies
 * to a request of the server's own. The stderr reader only feeds the log, which is masked and
 * bounded. The handshake in start comes before any tool is listed or run. A promise is completed
 * only by the thread that takes it out of the pending map, so answers, timeouts and shutdown can
 * race without completing one twice.
 */
#include "mcp/client.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mcp/exec.h"
#include "text/text.h"

namespace mcp::client {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kClientVersion = "0.2.9"; // the product's version
constexpr std::size_t kLogLines = 300;
constexpr std::size_t kLogChars = 2000;
// The log text in write spells this out as 10s, so the two have to change together.
constexpr auto kWriteStall = 10s;
// A line of the server's output is held up to this; a longer one is dropped
// and only its first bytes are read, for the id of the call it answers.
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
// An id that first appears beyond these bytes is not seen, and drop_answer then has to fail every
// waiting call.
constexpr std::size_t kOverlongHead = 64 * 1024;

// Server data may have any shape, so a non-object, a missing member and a member of another type
// all give the same empty result; the caller picks the default.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A string member moved out of `object`, or empty when it is not one.
std::string take_text(Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, so the result is 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Lines are decoded lossily; most are valid and pass without a copy.
std::string decoded(std::string line) {
  if (text::is_utf8(line)) return line;
  return text::valid_utf8(line);
}

// Truncates: 1500 ms reads as 1 and 900 ms as 0. Used for messages, not for waiting.
long long whole_seconds(std::chrono::milliseconds timeout) {
  return std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
}

// A response's id: a non-negative integer, or a text of decimal digits with
// an optional "+" that fits in 64 bits.
std::optional<std::uint64_t> response_id(const Json& message) {
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library's parser stores non-negative integers as unsigned, so a parsed value that
  // gets this far is negative and is refused.
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? std::optional<std::uint64_t>(value) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches both "" and a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so the value cannot wrap. For 18446744073709551616 the last digit
    // is 6 and the bound (max - 6) / 10 is 1844674407370955160; the value so far ends in 161 and
    // is refused. With a last digit of 5 the bound ends in 161 too, and the maximum itself passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The top-level "id" of a message of which only the start is known, and
// whether a top-level "method" shows it to be the server's own request or
// notification. Reading stops at the member that decides ("method", "result"
// or "error") or where the start ends.
class LeadingMembers final : public nlohmann::json_sax<Json> {
public:
  std::optional<std::uint64_t> id;
  bool method = false;

  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(Json()); }
  // The depth counts open containers, so the message's own members are met at depth 1. Anything
  // inside "params" or another nested value is deeper and ignored, even a member called "id".
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  // Returning false stops the parse. In {"id":7,"result":{... the id is already recorded when
  // "result" ends the reading, so the large payload is not walked.
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    key_ = name;
    return key_ != "result" && key_ != "error";
  }
  // A cut-off head normally ends here; what was gathered before the error stays valid.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

private:
  bool scalar(const Json& value) {
    if (depth_ != 1) return true;
    // Wrapped in an object so that response_id applies the same rules to a partial message as to a
    // whole one.
    if (key_ == "id") id = response_id(Json{{"id", value}});
    if (key_ == "method" && value.is_string()) method = true;
    return !method;
  }

  int depth_ = 0;
  std::string key_;
};

} // namespace

// The readers have to run before "initialize" is sent, because its answer arrives through
// read_stdout. Once a child exists, failures go through fail_start so that the caller gets the
// log; earlier ones carry an empty log.
std::expected<Client::Started, StartFailure> Client::start(const config::ServerConfig& server,
                                                           std::chrono::milliseconds timeout) {
  auto resolved = exec::find_executable(server.command);
  if (!resolved)
    return std::unexpected(StartFailure{
        fmt::format("Could not find \"{}\". Install it (for example Node.js for npx) or use the "
                    "full path to the program.",
                    server.command),
        {}});
  std::error_code ec;
  // The child starts in HOME, so a relative path is made absolute here.
  const std::filesystem::path program = std::filesystem::absolute(*resolved, ec);
  // If the absolute path cannot be worked out, the path as found is used.
  proc::Options options = exec::command(ec ? *resolved : program);
  options.args = server.args;
  for (const auto& [key, value] : server.env)
    options.env.emplace_back(key, value);
  if (const char* home = std::getenv("HOME"); home && *home) options.dir = home;
  options.streaming = true;
  auto child = proc::Child::spawn(options);
  if (!child)
    return std::unexpected(StartFailure{
        fmt::format("Could not launch {}: {}", server.command, child.error().message), {}});

  std::shared_ptr<Client> client(new Client());
  // Filled before the first append and before the threads start, because append reads the list
  // without a lock. Values under four characters are not masked; replacing something like "1"
  // would garble ordinary log lines.
  for (const auto& [key, value] : server.env)
    if (char_count(value) >= 4) client->secrets_.push_back(value);
  // Kept apart from child_, so that write and shutdown can kill the process tree without the child
  // lock or after the child has been moved away.
  client->pid_ = static_cast<std::uint32_t>(child->pid());
  // The pipe ends are taken before the child moves into the client: the input gets its own lock,
  // and each reader thread owns its output.
  client->stdin_ = child->take_input();
  proc::LineReader output = child->take_output(kMaxLine);
  proc::LineReader errors = child->take_errors();
  client->child_ = std::move(*child);
  client->append(fmt::format("[launched] {} ({} arg{})", options.program, server.args.size(),
                             server.args.size() == 1 ? "" : "s"));
  // std::thread throws when no thread can be created. If only the second one fails, the first is
  // already running and ends with its pipe or with the client.
  try {
    std::thread(read_stdout, std::weak_ptr(client), std::move(output)).detach();
    std::thread(read_stderr, std::weak_ptr(client), std::move(errors)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(client->fail_start(
        fmt::format("Could not launch {}: {}", server.command, e.code().message())));
  }

  Json params = {{"capabilities", Json::object()},
                 {"clientInfo", {{"name", "Corvanthis"}, {"version", kClientVersion}}},
                 {"protocolVersion", kProtocolVersion}};
  auto result = client->request("initialize", std::move(params), timeout);
  if (!result) return std::unexpected(client->fail_start(std::move(result.error())));
  // MCP expects this notification after the answer to "initialize" and before normal requests.
  if (auto sent = client->notify("notifications/initialized"); !sent)
    return std::unexpected(client->fail_start(std::move(sent.error())));

  std::string info;
  // handle_line hands over an object even when the answer held none, so a missing "serverInfo"
  // simply leaves the text empty.
  if (auto it = result->find("serverInfo"); it != result->end()) {
    auto name = text_member(*it, "name");
    auto version = text_member(*it, "version");
    // Name "files" and version "1.2" give "files 1.2"; a version alone gives "1.2" without a
    // leading space.
    info = name.value_or("");
    if (version) info += (info.empty() ? "" : " ") + *version;
  }
  return Started{std::move(client), std::move(info)};
}

Client::~Client() = default;

StartFailure Client::fail_start(std::string message) {
  // A server that dies at launch tends to explain itself on stderr, which another thread reads.
  // The pause gives those lines time to reach the log before it is copied.
  std::this_thread::sleep_for(150ms);
  StartFailure failure{std::move(message), log_lines()};
  shutdown();
  return failure;
}

// Blocks the calling thread until resolve or fail_all completes the promise, or the timeout
// passes. It must not run on the stdout reader thread, which is the one that delivers answers.
Outcome Client::request(std::string_view method, Json params, std::chrono::milliseconds timeout) {
  if (closed()) return std::unexpected(std::string("Server is not running."));
  const std::uint64_t id = next_id_.fetch_add(1);
  auto reply = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> answer = reply->get_future();
  {
    // Registered before the write, because the answer can arrive before write returns and resolve
    // ignores an id it does not know.
    std::lock_guard lock(pending_mutex_);
    pending_[id] = std::move(reply);
  }
  if (!params.is_object()) params = Json::object();
  Json message = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = write(message); !sent) {
    // Nothing will answer a message that was not sent, so the entry would otherwise stay in the
    // map.
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
    return std::unexpected(std::move(sent.error()));
  }
  if (answer.wait_for(timeout) == std::future_status::ready) {
    // A promise destroyed without a value makes get throw; that becomes an ordinary error text
    // here.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("Server closed the connection."));
    }
  }
  {
    // Once the entry is gone, a late answer finds no match in resolve and is dropped.
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  }
  // The cancel message that follows is best effort: the call has already failed, so the result of
  // that write is ignored.
  append(fmt::format("[timeout] {} after {}s", method, whole_seconds(timeout)));
  (void)write({{"jsonrpc", "2.0"},
               {"method", "notifications/cancelled"},
               {"params", {{"reason", "timeout"}, {"requestId", id}}}});
  return std::unexpected(fmt::format("{} timed out after {}s.", method, whole_seconds(timeout)));
}

// Without an id the server sends no answer, so nothing is registered as pending.
std::expected<void, std::string> Client::notify(std::string_view method) {
  return write({{"jsonrpc", "2.0"}, {"method", method}});
}

// The text is built before the lock is taken, so the lock covers only the pipe write. It keeps
// lines from different threads from mixing, and it is a timed mutex so that shutdown can stop
// waiting for a stuck writer.
std::expected<void, std::string> Client::write(const Json& message) {
  std::string line = types::dump_sorted(message);
  line.push_back('\n');
  std::lock_guard lock(stdin_mutex_);
  // shutdown empties stdin_, so a write that comes after it ends here.
  if (!stdin_ || !*stdin_) return std::unexpected(std::string("Server is not running."));
  const auto written = stdin_->write_all(line, kWriteStall);
  switch (written.status) {
  case proc::Input::Written::Ok:
    return {};
  case proc::Input::Written::Stalled:
    // The server stopped reading: it cannot be talked to any more.
    append("[timeout] write after 10s");
    // With the server gone its output ends too, which leads the stdout reader to handle_end and so
    // fails the other waiting calls.
    exec::kill_tree(pid_);
    return std::unexpected(
        std::string("Could not write to server: it has stopped reading its input."));
  case proc::Input::Written::Failed:
    break;
  }
  return std::unexpected(
      fmt::format("Could not write to server: {}", std::system_category().message(written.error)));
}

// Follows "nextCursor" from page to page. An error on any page discards the tools gathered so far,
// while reaching the page limit returns them without an error; the limit stops a server that keeps
// sending cursors.
std::expected<std::vector<Tool>, std::string>
Client::list_tools(std::chrono::milliseconds timeout) {
  constexpr int kMaxPages = 50;
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto result = request("tools/list", std::move(params), timeout);
    if (!result) return std::unexpected(std::move(result.error()));
    if (auto listed = result->find("tools"); listed != result->end() && listed->is_array())
      for (const auto& element : *listed) {
        auto name = text_member(element, "name");
        // A tool without a name could not be called, so it is skipped and the rest of the page is
        // kept.
        if (!name) continue;
        Tool tool{.name = std::move(*name),
                  .description = text_member(element, "description").value_or("")};
        if (auto schema = element.find("inputSchema");
            schema != element.end() && schema->is_object())
          tool.input_schema = *schema;
        else
          tool.input_schema = {{"type", "object"}};
        tools.push_back(std::move(tool));
      }
    cursor = text_member(*result, "nextCursor");
    // An empty cursor counts as the end, like a missing one or one that is not a string.
    if (!cursor || cursor->empty() || page >= kMaxPages) return tools;
  }
}

// Each content element becomes one part, in order. Binary data is replaced by a short note, so its
// base64 text does not end up in the result.
std::string render_content(Json result) {
  std::vector<std::string> parts;
  if (auto content = result.find("content"); content != result.end() && content->is_array())
    for (auto& element : *content) {
      // A missing type becomes "?" and so ends in the unsupported branch.
      const std::string kind = text_member(element, "type").value_or("?");
      if (kind == "text") {
        // A text element without a string "text" still adds an empty part, which keeps the
        // structured fallback below from being used.
        parts.push_back(take_text(element, "text"));
      } else if (kind == "image" || kind == "audio") {
        auto data = text_member(element, "data");
        parts.push_back(fmt::format("[{} content omitted: {}, {} base64 chars]", kind,
                                    text_member(element, "mimeType").value_or("unknown type"),
                                    data ? data->size() : 0));
      } else if (kind == "resource") {
        // `value` throws on anything but an object; the "type" found above proves that the element
        // is one.
        const Json resource = element.value("resource", Json());
        if (auto text = text_member(resource, "text"))
          parts.push_back(std::move(*text));
        else
          parts.push_back(fmt::format("[binary resource omitted: {}]",
                                      text_member(resource, "uri").value_or("unknown")));
      } else if (kind == "resource_link") {
        parts.push_back(
            fmt::format("[resource link: {}]", text_member(element, "uri").value_or("?")));
      } else {
        parts.push_back(fmt::format("[unsupported content type: {}]", kind));
      }
    }
  // Structured content is only a fallback: it is used when "content" gave no part at all.
  if (parts.empty())
    if (auto structured = result.find("structuredContent");
        structured != result.end() && !structured->is_null())
      parts.push_back(types::dump(*structured));
  if (parts.size() == 1) return std::move(parts.front());
  // Starting from the number of parts leaves room for the line feeds. Parts of 3 and 4 bytes
  // reserve 9, and the joined text needs 8.
  std::size_t size = parts.size();
  for (const auto& part : parts)
    size += part.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += '\n';
    text += parts[i];
  }
  return text;
}

// Two kinds of failure stay apart: an unexpected value means that the call itself failed, while
// is_error means that the server answered and the tool reported failure in its text.
std::expected<ToolOutput, std::string>
Client::call_tool(std::string_view name, const Json& arguments, std::chrono::milliseconds timeout) {
  Json params = {{"arguments", arguments.is_object() ? arguments : Json::object()}, {"name", name}};
  auto result = request("tools/call", std::move(params), timeout);
  if (!result) return std::unexpected(std::move(result.error()));
  auto flag = result->find("isError");
  // Read before `result` is moved into render_content, since `flag` points into it.
  const bool is_error = flag != result->end() && flag->is_boolean() && flag->get<bool>();
  return ToolOutput{.text = render_content(std::move(*result)), .is_error = is_error};
}

// The order matters: closed_ goes first, so new requests are refused and handle_end stays quiet;
// then the waiting calls fail; then the input closes, which asks the server to leave; only then is
// it waited for and, if need be, killed.
void Client::shutdown() {
  closed_.store(true, std::memory_order_release);
  fail_all("Server was shut down.");
  {
    std::unique_lock lock(stdin_mutex_, std::defer_lock);
    // A writer stuck on a full pipe holds the lock: kill the group, which
    // ends its write, rather than wait on it.
    if (!lock.try_lock_for(800ms)) {
      exec::kill_tree(pid_);
      (void)lock.try_lock_for(2s);
    }
    // Without the lock a writer may still be using the pipe, so it is left alone.
    if (lock.owns_lock()) stdin_.reset();
  }
  std::optional<proc::Child> child;
  {
    // The child is moved out so that the wait below runs without the lock. A second call finds
    // none and returns.
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
    // Moving from an optional leaves it engaged, so it has to be emptied by hand.
    child_.reset();
  }
  if (!child) return;
  auto waited = child->wait_for(800ms);
  // Returns when waiting failed or the server has exited; only a server still running after 800 ms
  // goes on to be killed.
  if (!waited || *waited) return;
  exec::kill_tree(pid_);
  child->kill_group();
}

std::vector<std::string> Client::log_lines() const {
  std::lock_guard lock(log_mutex_);
  return {log_.begin(), log_.end()};
}

void Client::append(std::string_view line) {
  std::string masked(line);
  // Masking comes before shortening: a value cut at the limit would no longer match and its start
  // would stay readable.
  for (const auto& secret : secrets_)
    replace_all(masked, secret, "\u2022\u2022\u2022\u2022");
  // first_chars returns a prefix, so its byte size is the place to cut, at most 2000 characters in
  // and not inside a sequence.
  masked.resize(text::first_chars(masked, kLogChars).size());
  std::lock_guard lock(log_mutex_);
  log_.push_back(std::move(masked));
  while (log_.size() > kLogLines)
    log_.pop_front();
}

void Client::resolve(std::uint64_t id, Outcome outcome) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  // Unknown ids are normal: the call may have timed out or already been failed.
  if (it == pending_.end()) return;
  it->second->set_value(std::move(outcome));
  pending_.erase(it);
}

// Takes the promises out under the lock and completes them after releasing it, so woken callers do
// not run into a held mutex.
void Client::fail_all(const std::string& error) {
  std::vector<std::shared_ptr<std::promise<Outcome>>> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    waiting.reserve(pending_.size());
    for (auto& [id, reply] : pending_)
      waiting.push_back(std::move(reply));
    // The moved-from entries are null pointers; left in the map, resolve would dereference one.
    pending_.clear();
  }
  for (auto& reply : waiting)
    reply->set_value(std::unexpected(error));
}

void Client::handle_line(std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return;
  auto parsed = types::parse_lenient_detailed(line);
  // Too deep to parse fully, but the id may still be readable near the start, so the one call can
  // fail at once and not wait for its timeout.
  if (!parsed && parsed.error().too_deep) {
    drop_answer(line, "The server sent an answer nested deeper than 128 levels; it was dropped.");
    return;
  }
  // Some servers print plain text on stdout; it goes to the log, shortened to 400 characters.
  if (!parsed) {
    append(fmt::format("[stdout] {}", text::first_chars(line, 400)));
    return;
  }
  Json& message = *parsed;
  if (!message.is_object()) return;
  // Checked before the id is matched: the server numbers its own requests, and such an id may
  // equal one of ours without answering it.
  if (auto method = text_member(message, "method")) {
    auto id = message.find("id");
    if (id == message.end() || id->is_null()) return; // a notification
    // The id is echoed as received, whatever its type. Requests other than "ping" get -32601, the
    // JSON-RPC code for an unknown method.
    if (*method == "ping")
      (void)write({{"id", *id}, {"jsonrpc", "2.0"}, {"result", Json::object()}});
    else
      (void)write({{"error",
                    {{"code", -32601},
                     {"message", fmt::format("Corvanthis does not support {}", *method)}}},
                   {"id", *id},
                   {"jsonrpc", "2.0"}});
    return;
  }
  auto id = response_id(message);
  if (!id) return;
  // An error object wins over a result. Without a message text the caller sees its code, as in
  // "MCP error -32000".
  if (auto error = message.find("error"); error != message.end() && error->is_object()) {
    auto text = text_member(*error, "message");
    resolve(*id, std::unexpected(text ? *text
                                      : fmt::format("MCP error {}",
                                                    types::dump(error->value("code", Json())))));
    return;
  }
  auto result = message.find("result");
  // A missing or non-object result becomes {}, so callers can look up members without checking the
  // type.
  resolve(*id,
          result != message.end() && result->is_object() ? std::move(*result) : Json::object());
}

void Client::handle_overlong(std::string_view head) {
  // A number at the very end may have been cut short: leave it out.
  while (!head.empty() && std::string_view("0123456789+-.eE").find(head.back()) != head.npos)
    head.remove_suffix(1);
  drop_answer(head, "The server sent an answer over 64 MiB; it was dropped.");
}

void Client::drop_answer(std::string_view head, const std::string& error) {
  LeadingMembers members;
  (void)Json::sax_parse(head, &members);
  if (members.method) return; // the server's own request or notification
  // With no id there is no telling which call was answered, so all of them fail rather than one
  // waiting out its timeout.
  if (members.id)
    resolve(*members.id, std::unexpected(error));
  else
    fail_all(error);
}

// Runs on the stdout reader thread. The output can end shortly before the process does, hence the
// wait of up to 1 s; the status stays "unknown" if it is still running or shutdown has taken the
// child.
void Client::handle_end() {
  std::string status = "unknown";
  {
    std::lock_guard lock(child_mutex_);
    if (child_) {
      auto waited = child_->wait_for(1s);
      if (waited && *waited)
        status = (*waited)->exited ? std::to_string((*waited)->code) : "signal";
    }
  }
  // Whoever sets the flag first reports the end; after a shutdown the waiting calls have already
  // been failed.
  if (closed_.exchange(true)) return;
  // Logged before the calls fail, so a caller sent to the log finds this line there.
  append(fmt::format("[exited] status {}", status));
  fail_all(fmt::format("Server exited (status {}). See its log.", status));
}

// The strong reference lasts for one line only, so a reader blocked on a quiet server does not
// keep the client alive.
void read_stdout(std::weak_ptr<Client> weak, proc::LineReader output) {
  while (auto line = output.next_line(kOverlongHead)) {
    auto client = weak.lock();
    if (!client) return;
    if (line->overlong)
      client->handle_overlong(line->text);
    else
      client->handle_line(decoded(std::move(line->text)));
  }
  if (auto client = weak.lock()) client->handle_end();
}

// The end of stderr changes nothing for the client; only the end of stdout counts as the server's
// end.
void read_stderr(std::weak_ptr<Client> weak, proc::LineReader errors) {
  while (auto line = errors.next()) {
    auto client = weak.lock();
    if (!client) return;
    client->append(decoded(std::move(*line)));
  }
}

} // namespace mcp::client
