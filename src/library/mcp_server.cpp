/*
 * Answers JSON-RPC messages that offer the library as one read-only search tool, and converts the
 * server's settings to and from command-line arguments. Launch::args writes the arguments that
 * parse_args reads back into Options. Server::open turns such settings into a server, keeping any
 * failure as text instead of returning it. After that, handle takes one message at a time, picks
 * the method and passes tool calls to call_search, whose answer is wrapped first as a tool result
 * and then as a reply.
 */
#include "library/mcp_server.h"
#include "types/json.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/http.h"
#include "text/text.h"

namespace library::mcp_server {
namespace {

using json = nlohmann::json; // sorted keys: every object the server writes is a sorted map

// The id is null when the message could not be read far enough to have one.
std::string error_reply(const json& id, int code, std::string_view message) {
  json reply = {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
  return reply.dump();
}

std::string result_reply(const json& id, json result) {
  json reply = {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  return reply.dump();
}

// A failed search also travels in this form, inside a successful JSON-RPC reply with isError set;
// error_reply is for faults in the message itself, such as an unknown method or tool.
json tool_result(std::string_view text, bool is_error) {
  return {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", is_error}};
}

} // namespace

// Arguments are read as name and value pairs, so the index moves by two and a name in last place
// has no value. The order of the pairs does not matter.
std::expected<Options, std::string> parse_args(std::span<const std::string> args) {
  std::optional<std::string> data_dir, ollama, collections;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", name));
    std::optional<std::string>* slot = nullptr;
    if (name == "--data-dir")
      slot = &data_dir;
    else if (name == "--ollama")
      slot = &ollama;
    else if (name == "--collections")
      slot = &collections;
    else
      return std::unexpected(fmt::format("unknown argument {}", name));
    // A repeated option is refused even when both values are equal, so neither one silently wins.
    if (slot->has_value()) return std::unexpected(fmt::format("{} was given twice", name));
    *slot = args[i + 1];
  }
  if (!data_dir) return std::unexpected(std::string("--data-dir <folder> is required"));

  Options options;
  options.data_dir = *data_dir;
  options.ollama = ollama.value_or(std::string(kDefaultOllama));
  // Leaving the option out and giving "all" have the same result: options.collections stays empty.
  const std::string list = collections.value_or("all");
  if (list != "all") {
    std::size_t start = 0;
    // For "a, b" the first pass takes "a" and moves start to 2; the second finds no comma, trims "
    // b" to "b" and stops. An empty list, "a,," or a trailing comma yields an empty piece and is
    // refused.
    while (true) {
      const std::size_t comma = list.find(',', start);
      const std::string_view piece = text::ascii_trim(std::string_view(list).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (piece.empty()) return std::unexpected(std::string("--collections has an empty id"));
      options.collections.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return options;
}

// Ids are joined with commas in args, so an id containing one would be read back as two.
std::expected<void, std::string> Launch::check(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (text::ascii_trim(id).empty() || id.find(',') != std::string::npos)
      return std::unexpected(std::string("a Library collection id is empty or malformed"));
  return {};
}

// The leading --mcp-library is not a name parse_args accepts, so it must be taken off before the
// rest is parsed.
std::vector<std::string> Launch::args() const {
  std::string ids;
  if (collections.empty()) {
    // When check refuses the ids, the text stays empty and parse_args rejects it; a malformed
    // selection thus does not widen to "all".
    ids = "all";
  } else if (check(collections)) {
    for (const auto& id : collections)
      ids += (ids.empty() ? "" : ",") + id;
  }
  const std::string valid = text::valid_utf8(library_folder.native());
  return {"--mcp-library", "--data-dir", valid, "--ollama", ollama, "--collections", ids};
}

// A server is returned even when the database or the tool cannot be set up. It still answers the
// protocol's methods, and call_search reports the stored error.
Server Server::open(const std::string& data_dir, const std::string& ollama,
                    const std::vector<std::string>& collections) {
  Server server;
  auto http = std::make_shared<net::Client>();
  auto lib = Lib::read_only(data_dir, http);
  server.ollama_ = ollama;
  // Only the length of the trimmed text is used, to shorten the string in place: "host/" goes from
  // five characters to four.
  server.ollama_.resize(text::ascii_trim_end(server.ollama_, "/").size());
  if (!lib) {
    server.open_error_ = std::move(lib.error());
    return server;
  }
  auto tool = agent::AgentTool::from_lib(std::move(*lib), server.ollama_, collections);
  if (!tool) {
    server.open_error_ = std::move(tool.error());
    return server;
  }
  server.tool_.emplace(std::move(*tool));
  return server;
}

// The collection names are put into the description so that the client can see what may be
// searched; without a tool the list is blank. The limits given for k match the clamp in
// call_search, so change them together.
json Server::tool_schema() const {
  std::string names;
  if (tool_)
    for (const auto& [id, name] : tool_->collections()) {
      if (!names.empty()) names += ", ";
      names += name;
    }
  return {
      {"annotations", {{"readOnlyHint", true}}},
      {"description",
       fmt::format("Search the user's own documents (their indexed PDFs, notes and files) by "
                   "meaning. Returns numbered passages with the file name, page and collection; "
                   "cite them. Read-only. Collections: {}.",
                   names)},
      {"inputSchema",
       {{"properties",
         {{"collection",
           {{"description", "Optional collection name to restrict the search."},
            {"type", "string"}}},
          {"k",
           {{"description", "How many passages to return (default 5, at most 10)."},
            {"maximum", 10},
            {"minimum", 1},
            {"type", "integer"}}},
          {"query", {{"description", "What to look for, in plain words."}, {"type", "string"}}}}},
        {"required", json::array({"query"})},
        {"type", "object"}}},
      {"name", "library_search"},
  };
}

json Server::call_search(const json& args) {
  if (!tool_)
    return tool_result(fmt::format("The Library is not available: {}", open_error_), true);
  std::string query;
  // A missing query, one that is not a string and one of blanks all end up empty and get the same
  // error.
  if (auto q = args.find("query"); q != args.end() && q->is_string())
    query = std::string(text::ascii_trim(q->get_ref<const std::string&>()));
  if (query.empty()) return tool_result("library_search needs a non-empty query.", true);
  if (text::char_count(query) > 2000)
    return tool_result("The query is too long (at most 2000 characters).", true);
  // Whole numbers are brought into 1 to 10: 0 becomes 1 and 50 becomes 10. A negative number, a
  // fraction or a string leaves the default of 5.
  std::size_t k = 5;
  if (auto v = args.find("k"); v != args.end()) {
    if (v->is_number_unsigned())
      k = std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, 10);
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      k = static_cast<std::size_t>(std::clamp<std::int64_t>(v->get<std::int64_t>(), 1, 10));
  }
  // A value that is not a string is ignored, which leaves the search without a collection
  // restriction.
  std::optional<std::string> collection;
  if (auto c = args.find("collection"); c != args.end() && c->is_string())
    collection = c->get<std::string>();
  auto answer = tool_->search_k(query, collection, k);
  if (!answer) return tool_result(answer.error(), true);
  return tool_result(*answer, false);
}

// Returns no value when there is nothing to send back. Text that does not parse, or is not an
// object, is answered with a null id, since no id can be taken from it.
std::optional<std::string> Server::handle(std::string_view line) {
  json message = types::parse_or_discarded<json>(text::ascii_trim(line));
  if (message.is_discarded()) return error_reply(nullptr, -32700, "Parse error.");
  if (!message.is_object()) return error_reply(nullptr, -32600, "Invalid request.");

  const auto id_it = message.find("id");
  // Only a missing id key makes a notification; a message with an id of null still gets a reply.
  const bool notification = id_it == message.end();
  const json id = notification ? json() : *id_it;
  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = *m;

  std::optional<std::string> reply;
  if (method == "ping") {
    reply = result_reply(id, json::object());
  } else if (method == "initialize") {
    // The client's own protocol version is echoed back when it sends one as a string; this value
    // serves otherwise.
    std::string version = "2024-11-05";
    if (auto p = message.find("params"); p != message.end() && p->is_object()) {
      if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string()) version = *v;
    }
    reply =
        result_reply(id, {{"capabilities", {{"tools", json::object()}}},
                          {"protocolVersion", version},
                          {"serverInfo", {{"name", "corvanthis_library"}, {"version", "0.2.9"}}}});
  } else if (method == "tools/list") {
    reply = result_reply(id, {{"tools", json::array({tool_schema()})}});
  } else if (method == "tools/call") {
    const json* params = nullptr;
    if (auto p = message.find("params"); p != message.end() && p->is_object()) params = &*p;
    // The contains test must come first, because operator[] on a const object requires the key to
    // exist.
    const json* name = params && params->contains("name") ? &(*params)["name"] : nullptr;
    if (!name || !name->is_string() || *name != "library_search") {
      reply = error_reply(id, -32602, "Unknown tool.");
    } else {
      // Missing or non-object arguments become an empty object, so call_search can look up keys
      // and answers with its empty-query error.
      static const json kNoArguments = json::object();
      const json* args = &kNoArguments;
      if (auto a = params->find("arguments"); a != params->end() && a->is_object()) args = &*a;
      reply = result_reply(id, call_search(*args));
    }
  } else {
    reply = error_reply(id, -32601, "Method not found.");
  }
  // The reply is dropped only here, after the method has run, so a search sent as a notification
  // is still carried out.
  if (notification) return std::nullopt;
  return reply;
}

} // namespace library::mcp_server
