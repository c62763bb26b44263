#include "library/mcp_server.h"
#include "types/json.h"

#include <fmt/format.h>
#include <utf8.h>

namespace library::mcp_server {
namespace {

using json = nlohmann::json; // sorted keys: every object the server writes is a sorted map

constexpr std::string_view kWhitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

std::string error_reply(const json& id, int code, std::string_view message) {
  json reply = {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
  return reply.dump();
}

std::string result_reply(const json& id, json result) {
  json reply = {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  return reply.dump();
}

json tool_result(std::string_view text, bool is_error) {
  return {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", is_error}};
}

} // namespace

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
    if (slot->has_value()) return std::unexpected(fmt::format("{} was given twice", name));
    *slot = args[i + 1];
  }
  if (!data_dir) return std::unexpected(std::string("--data-dir <folder> is required"));

  Options options;
  options.data_dir = *data_dir;
  options.ollama = ollama.value_or(std::string(kDefaultOllama));
  const std::string list = collections.value_or("all");
  if (list != "all") {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = list.find(',', start);
      const std::string_view piece = trim(std::string_view(list).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (piece.empty()) return std::unexpected(std::string("--collections has an empty id"));
      options.collections.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return options;
}

Server Server::open(const std::string& /*data_dir*/, const std::string& ollama,
                    const std::vector<std::string>& /*collections*/) {
  Server server;
  server.ollama_ = ollama;
  while (!server.ollama_.empty() && server.ollama_.back() == '/')
    server.ollama_.pop_back();
  server.open_error_ = "the document library is not built into this program";
  return server;
}

json Server::tool_schema() const {
  std::string names;
  for (const auto& name : collection_names_) {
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

std::optional<std::string> Server::handle(std::string_view line) {
  json message = types::parse_or_discarded<json>(trim(line));
  if (message.is_discarded()) return error_reply(nullptr, -32700, "Parse error.");
  if (!message.is_object()) return error_reply(nullptr, -32600, "Invalid request.");

  const auto id_it = message.find("id");
  const bool notification = id_it == message.end();
  const json id = notification ? json() : *id_it;
  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = *m;

  std::optional<std::string> reply;
  if (method == "ping") {
    reply = result_reply(id, json::object());
  } else if (method == "initialize") {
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
    const json* name = params && params->contains("name") ? &(*params)["name"] : nullptr;
    if (!name || !name->is_string() || *name != "library_search") {
      reply = error_reply(id, -32602, "Unknown tool.");
    } else {
      // Without the library built in there is no search tool: the server always
      // holds its open error, and every call reports it.
      reply = result_reply(
          id, tool_result(fmt::format("The Library is not available: {}", open_error_), true));
    }
  } else {
    reply = error_reply(id, -32601, "Method not found.");
  }
  if (notification) return std::nullopt;
  return reply;
}

} // namespace library::mcp_server
