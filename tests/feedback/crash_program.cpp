// A program with the crash hook: "throw" throws from a thread named
// "worker"; "wait" sleeps until it is killed; "segv" faults at once; "abort"
// aborts at once. Its data folder is argv[2].
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "platform/feedback/feedback.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::feedback::install_hook("0.2.9", argv[2]);
  std::string_view mode = argv[1];
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "abort") std::abort();
  if (mode == "throw") {
    std::thread worker([] {
      pthread_setname_np(pthread_self(), "worker");
      throw std::runtime_error("boom api_key=abc123");
    });
    worker.join();
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
