// The executable's entry: chooses the start mode from the first argument.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "library/mcp_server.h"
#include "platform/start_trace.h"
#include "proc/watcher.h"
#include "shell/desktop_mode.h"
#include "shell/line_loop.h"

namespace {

// Gives status 2 for unreadable options, 1 when the event loop cannot be built, and 0 once the
// line loop ends, whatever ended it.
int run_mcp_library(std::vector<std::string> args) {
  auto options = library::mcp_server::parse_args(args);
  if (!options) {
    std::fputs(fmt::format("corvanthis --mcp-library: {}\n", options.error()).c_str(), stderr);
    return 2;
  }
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    return 1;
  }
  auto server =
      library::mcp_server::Server::open(options->data_dir, options->ollama, options->collections);
  // A failed open is only reported on standard error; lines are still served, since standard
  // output carries nothing but replies.
  if (!server.open_error().empty()) {
    std::fputs(fmt::format("corvanthis library: {}\n", server.open_error()).c_str(), stderr);
  }
  shell::serve_lines(STDIN_FILENO, STDOUT_FILENO, [&](std::string_view line) {
    std::optional<std::string> reply;
    // The handler runs inside run(), which returns once no work is left, so `reply` is filled and
    // the captured references are still valid when it is read. Running out of work leaves an
    // io_context stopped: without restart(), the second line's run() would return at once with no
    // reply.
    boost::asio::post(*runtime, [&] { reply = server.handle(line); });
    runtime->restart();
    runtime->run();
    return reply;
  });
  return 0;
}

int run(int argc, char** argv) {
  // With argc 0 both ends are argv, which gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == "--mcp-library") {
    args.erase(args.begin());
    return run_mcp_library(std::move(args));
  }
  args.clear();
  return shell::run_desktop(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
  platform::start_trace::mark("main");
  // Writing to a closed pipe must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: it forks.
  proc::watcher::start();
  return run(argc, argv);
}
