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

#include <nlohmann/json.hpp>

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
  std::string open_error_;
  std::string ollama_;
  std::vector<std::string> collection_names_;
};

} // namespace library::mcp_server
