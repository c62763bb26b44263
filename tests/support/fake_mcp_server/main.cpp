// A scripted tool server for tests: JSON-RPC 2.0 over standard input and
// output, one message per line, with the faults real servers never show.
//
// Flags: --banner TEXT (a line before anything else; "\xff" bytes allowed via
// --bad-banner), --stderr TEXT, --info NAME[/VERSION] (or --no-info),
// --list-result (lists the result tool), --silent (answers nothing), --slow-init MS,
// --many N (N more tools "tool-0001"... on the first page), --ignore-eof (starts
// `sleep 300` in its group when its input ends and keeps running), --stop-reading (reads
// nothing after "notifications/initialized"), --pages N, --endless (always a next cursor),
// --child (starts `sleep 300` in its group at once).
//
// Tools: echo {message}; result {result} answers that result unchanged;
// exit {code}; ask (sends "ping" id "x" and "roots/list" id 5, answers the two
// replies' lines); init_line (the "initialize" line as read); huge {bytes}
// (a line of that many "x" first); big {bytes} (answers a text of that many
// "x"); deep {levels, id_last} (an answer nested that deep, its id after the
// nesting with id_last); slow {ms}; stats (tools/list requests and their params, as JSON text);
// flood {lines} (error lines). With {"hold": true}, huge, big and deep first read the
// next message (saying "holding" on standard error) and handle it after their
// own answer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

void send(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void send(const Json& message) {
  send(message.dump());
}

Json text_result(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

[[noreturn]] void idle_forever() {
  while (true)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flag = [&](const std::string& name) {
    for (const auto& a : args)
      if (a == name) return true;
    return false;
  };
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return std::nullopt;
  };

  if (auto banner = value("--banner")) send(*banner);
  if (flag("--bad-banner")) send(std::string("banner \xff\xfe end"));
  if (auto text = value("--stderr"))
    std::fprintf(stderr, "%s\n", text->c_str()), std::fflush(stderr);
  const int pages = std::atoi(value("--pages").value_or("1").c_str());

  std::string init_line;
  Json lists = Json::array();
  if (flag("--child") && fork() == 0) {
    execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }

  std::deque<std::string> held;
  auto hold = [&](const Json& arguments) {
    if (!arguments.value("hold", false)) return;
    std::fprintf(stderr, "holding\n");
    std::fflush(stderr);
    std::string next;
    if (std::getline(std::cin, next)) held.push_back(next);
  };
  std::string line;
  auto next_line = [&] {
    if (held.empty()) return static_cast<bool>(std::getline(std::cin, line));
    line = held.front();
    held.pop_front();
    return true;
  };
  while (next_line()) {
    if (flag("--silent")) continue;
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    const std::string method = message.value("method", "");
    const Json id = message.value("id", Json());
    const Json params = message.value("params", Json::object());
    if (method == "initialize") {
      init_line = line;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(value("--slow-init").value_or("0").c_str())));
      Json result = {{"protocolVersion", "2025-06-18"},
                     {"capabilities", {{"tools", Json::object()}}}};
      if (!flag("--no-info")) {
        const std::string info = value("--info").value_or("fake/1.0");
        const auto slash = info.find('/');
        result["serverInfo"] = {{"name", info.substr(0, slash)}};
        if (slash != std::string::npos) result["serverInfo"]["version"] = info.substr(slash + 1);
      }
      send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    } else if (method == "notifications/initialized") {
      if (flag("--stop-reading")) idle_forever();
    } else if (method == "tools/list") {
      lists.push_back(params);
      const int page = static_cast<int>(lists.size());
      Json tools = Json::array();
      tools.push_back({{"name", "echo" + (page > 1 ? std::to_string(page) : std::string())},
                       {"description", "Echoes."},
                       {"inputSchema",
                        {{"type", "object"},
                         {"properties", {{"message", {{"type", "string"}}}}},
                         {"required", {"message"}}}}});
      if (page == 1) {
        const int many = std::atoi(value("--many").value_or("0").c_str());
        for (int i = 1; i <= many; ++i) {
          char name[32];
          std::snprintf(name, sizeof name, "tool-%04d", i);
          tools.push_back({{"name", name},
                           {"description", "Generated tool number " + std::to_string(i) + "."},
                           {"inputSchema",
                            {{"type", "object"},
                             {"properties", {{"n", {{"type", "integer"}}}}},
                             {"required", {"n"}}}}});
        }
        tools.push_back({{"name", 42}});
        tools.push_back({{"name", "plain"}});
        tools.push_back({{"name", "odd"}, {"inputSchema", Json::array()}});
        if (flag("--list-result")) tools.push_back({{"name", "result"}});
      }
      Json result = {{"tools", tools}};
      if (flag("--endless") || page < pages) result["nextCursor"] = "c" + std::to_string(page);
      send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      const Json arguments = params.value("arguments", Json::object());
      Json result;
      if (name == "echo") {
        result = text_result("Echo: " + arguments.value("message", ""));
      } else if (name == "result") {
        result = arguments.value("result", Json::object());
      } else if (name == "exit") {
        std::exit(arguments.value("code", 0));
      } else if (name == "ask") {
        send(Json{{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "ping"}});
        send(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "roots/list"}});
        std::string replies, reply;
        for (int i = 0; i < 2 && std::getline(std::cin, reply); ++i)
          replies += (i ? "\n" : "") + reply;
        result = text_result(replies);
      } else if (name == "init_line") {
        result = text_result(init_line);
      } else if (name == "huge") {
        hold(arguments);
        send(std::string(arguments.value("bytes", std::size_t{0}), 'x'));
        result = text_result("after");
      } else if (name == "deep") {
        // An answer nested `levels` deep, its id before or after the nesting.
        hold(arguments);
        const std::size_t levels = arguments.value("levels", std::size_t{0});
        const std::string nested =
            "{\"content\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
        const std::string id_text = Json(id).dump();
        send(arguments.value("id_last", false)
                 ? "{\"jsonrpc\":\"2.0\",\"result\":" + nested + ",\"id\":" + id_text + "}"
                 : "{\"id\":" + id_text + ",\"jsonrpc\":\"2.0\",\"result\":" + nested + "}");
        continue;
      } else if (name == "big") {
        hold(arguments);
        result = text_result(std::string(arguments.value("bytes", std::size_t{0}), 'x'));
      } else if (name == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(arguments.value("ms", 0)));
        result = text_result("slow");
      } else if (name == "stats") {
        result = text_result(lists.dump());
      } else if (name == "flood") {
        for (int i = 0; i < arguments.value("lines", 0); ++i)
          std::fprintf(stderr, "error line %d\n", i);
        std::fflush(stderr);
        result = text_result("flooded");
      } else {
        send(Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}});
        continue;
      }
      send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    }
  }
  if (flag("--ignore-eof")) {
    if (fork() == 0) {
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    idle_forever();
  }
  return 0;
}
