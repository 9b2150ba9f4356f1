/*
 * Runs a shell command under another uid and gid by spawning setpriv and waiting for its exit
 * status.
 */
#include "support/other_user.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace kv::testing {

int run_as_user(const UnixUser& user, const std::string& command) {
  std::vector<std::string> args = {"/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(user.uid),
                                   "--regid=" + std::to_string(user.gid),
                                   "--clear-groups",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   command};
  std::vector<char*> argv;
  // These pointers refer to the strings in args, so args must be complete before this loop and
  // outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; only then is it retried, so the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kv::testing
