/*
 * Builds the file actions, signal attributes, environment and argument arrays that posix_spawn
 * needs, then starts the program and returns its pid. The caller has to wait for the child.
 */
#include "spawn_child.h"

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <spawn.h>

extern char** environ;

namespace support::detail {

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
                  int out, int err, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would otherwise
  // pass that on.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    // Group 0 makes the child leader of a new group whose id is its pid, so one signal can reach
    // its descendants in that group too.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_storage;
  // Names are compared up to the "=": a given "HOME=/tmp/x" drops the inherited "HOME=/root", but
  // not "HOMEPAGE=y".
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& given : env)
      replaced = replaced || name_of(given) == name_of(*e);
    if (!replaced) env_storage.emplace_back(*e);
  }
  env_storage.insert(env_storage.end(), env.begin(), env.end());
  // These pointers refer into env_storage, so they are taken after its last insertion; growth
  // could move the strings.
  std::vector<char*> envp, args;
  for (auto& e : env_storage)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy)
    args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  // No PATH search happens here. The error number is the return value, not errno.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  return pid;
}

} // namespace support::detail
