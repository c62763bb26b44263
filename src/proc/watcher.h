// The watcher: a small process of ours that cleans up after us when we end
// without doing so ourselves (a crash, SIGKILL). It holds the reading end of
// a pipe whose writing end only we hold; when that pipe ends, it kills every
// process group and removes every file and folder still registered with it,
// then exits.
//
// Children die with us by their parent-death signal, but what they started
// does not; every `proc::Child` registers its process group here while it
// runs, and our temporary entries (`proc::temp`) for as long as they exist.
//
// `start` forks, so it runs once, from `main`, before any thread exists.
// Without it every other call does nothing. The others may be called from
// any thread; each message is one atomic write on the pipe. The program must
// ignore SIGPIPE, so that a watcher that is gone fails a write instead.
#pragma once

#include <filesystem>

namespace proc::watcher {

void start();

// Whether `start` ran and the watcher can still be told things.
bool running();

void add_group(int group);
void remove_group(int group);
// The path is made absolute here; the watcher does not follow our folder.
void add_file(const std::filesystem::path& path);
void remove_file(const std::filesystem::path& path);
// A folder goes with everything inside, never through a link
// (`proc::temp::remove_tree`).
void add_folder(const std::filesystem::path& path);
void remove_folder(const std::filesystem::path& path);

} // namespace proc::watcher
