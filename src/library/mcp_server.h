// The document library served as a tool server over standard input and
// output: its command line, and the server that answers one JSON-RPC message
// per line.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "library/agent.h"

namespace library::mcp_server {

struct Options {
  std::string data_dir;
  std::string ollama;
  // Empty means every collection.
  std::vector<std::string> collections;
};

inline constexpr std::string_view kDefaultOllama = "http://127.0.0.1:11434";

// Reads the arguments that follow `--mcp-library`. The error is the sentence
// printed after "corvanthis --mcp-library: ".
std::expected<Options, std::string> parse_args(std::span<const std::string> args);

// How an external agent's harness starts the server.
struct Launch {
  std::filesystem::path program;
  std::filesystem::path library_folder; // the folder holding "library.sqlite"
  std::string ollama;                   // empty when the endpoint setting is unusable
  std::vector<std::string> collections; // empty means every indexed collection

  // "a Library collection id is empty or malformed" for an id that is blank
  // after trimming or holds a comma.
  static std::expected<void, std::string> check(const std::vector<std::string>& ids);
  // "--mcp-library", "--data-dir", folder, "--ollama", address, "--collections", ids.
  std::vector<std::string> args() const;
};

// Answers one message at a time. A server that could not open the library
// keeps the reason as its open error and still answers every message.
class Server {
public:
  static Server open(const std::string& data_dir, const std::string& ollama,
                     const std::vector<std::string>& collections);

  // Empty when the server is ready.
  const std::string& open_error() const { return open_error_; }

  // One input line (white space and the line feed around it allowed). The
  // reply is one line of compact JSON without a line feed, or nothing for a
  // notification.
  std::optional<std::string> handle(std::string_view line);

  // The descriptor of the search tool.
  nlohmann::json tool_schema() const;

private:
  nlohmann::json call_search(const nlohmann::json& args);

  std::string open_error_;
  std::string ollama_;
  std::optional<agent::AgentTool> tool_;
};

} // namespace library::mcp_server
