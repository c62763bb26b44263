// One connection to a running tool server: a child process speaking
// JSON-RPC 2.0, one message per line, on its standard input and output.
//
// The client is shared by reference counting. Its two reader threads hold
// weak references, so dropping the last holder kills the server's process
// group and ends them. Requests may run from any number of threads at once;
// writes are serialised, `pending` and the log are guarded by short locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/config.h"
#include "proc/child.h"
#include "types/json.h"

namespace mcp::client {

using Json = types::Json;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema = Json::object(); // always an object
};

struct ToolOutput {
  std::string text;
  bool is_error = false;
};

struct StartFailure {
  std::string message;
  std::vector<std::string> log; // empty when no child was started
};

// A result value, or the error text that ends the request.
using Outcome = std::expected<Json, std::string>;

class Client {
public:
  struct Started {
    std::shared_ptr<Client> client;
    std::string info; // the server's "name version", either left out when missing
  };

  // Starts the server and runs the handshake, "initialize" bounded by `timeout`.
  static std::expected<Started, StartFailure> start(const config::ServerConfig& server,
                                                    std::chrono::milliseconds timeout);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends one request and waits for its answer; `timeout` starts after the write.
  Outcome request(std::string_view method, Json params, std::chrono::milliseconds timeout);
  // Sends a notification without params.
  std::expected<void, std::string> notify(std::string_view method);
  // Sends one message as a line.
  std::expected<void, std::string> write(const Json& message);

  // Every page of "tools/list", each bounded by `timeout` (at most 50 pages).
  std::expected<std::vector<Tool>, std::string> list_tools(std::chrono::milliseconds timeout);
  // Runs a tool and renders its content as text.
  std::expected<ToolOutput, std::string> call_tool(std::string_view name, const Json& arguments,
                                                   std::chrono::milliseconds timeout);

  // Ends every request, closes the server's input, and kills its group when
  // it has not exited within 800 ms. Never fails; safe to call twice.
  void shutdown();

  std::vector<std::string> log_lines() const;
  void append(std::string_view line);
  void resolve(std::uint64_t id, Outcome outcome);
  void fail_all(const std::string& error);
  // Classifies one line of the server's standard output and acts on it.
  void handle_line(std::string_view line);
  // A line over 64 MiB, dropped, of which `head` is the start: fails the call
  // whose id opens it, or every call when none can be read there.
  void handle_overlong(std::string_view head);
  // Fails, with `error`, the call whose id the start of a dropped answer
  // names, or every call when none can be read there; the server's own
  // requests and notifications are let go.
  void drop_answer(std::string_view head, const std::string& error);
  // The server's output ended: find its status and fail what waits.
  void handle_end();

  // True once the server's output ended or shutdown began.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::optional<std::uint32_t> pid() const { return pid_; }

private:
  Client() = default;
  // Waits 150 ms for the readers, then shuts down, keeping the log.
  StartFailure fail_start(std::string message);

  std::vector<std::string> secrets_;
  std::optional<std::uint32_t> pid_;
  std::timed_mutex stdin_mutex_;
  std::optional<proc::Input> stdin_;
  std::mutex child_mutex_;
  std::optional<proc::Child> child_;
  std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<std::promise<Outcome>>> pending_;
  std::atomic<std::uint64_t> next_id_ = 1;
  mutable std::mutex log_mutex_;
  std::deque<std::string> log_;
  std::atomic<bool> closed_ = false;
};

// The reader loops; each ends with its pipe or when the client is gone.
void read_stdout(std::weak_ptr<Client> client, proc::LineReader output);
void read_stderr(std::weak_ptr<Client> client, proc::LineReader errors);

// The text a tool call's result renders to (content parts joined by line
// feeds); the parts' texts are moved out of `result`.
std::string render_content(Json result);

} // namespace mcp::client
