// The library tool server's standard input: any bytes, framed into lines and
// answered one by one (the library itself is absent, so every tool call
// answers its open error).
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "library/mcp_server.h"
#include "shell/line_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto server = library::mcp_server::Server::open("/nonexistent/corvanthis-fuzz",
                                                         "http://127.0.0.1:9", {});
  static const int out = open("/dev/null", O_WRONLY);
  const int in = memfd_create("corvanthis-fuzz-in", 0);
  if (in < 0 || out < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(in, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  lseek(in, 0, SEEK_SET);
  shell::serve_lines(in, out, [](std::string_view line) { return server.handle(line); });
  close(in);
  return 0;
}
