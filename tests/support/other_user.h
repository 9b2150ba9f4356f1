// Another local user acting for real: a command run as that user through
// setpriv (the suite runs as root), for tests of what a hostile neighbour can
// do to the program's files.
//
//   auto nobody = kv::testing::nobody_user();
//   EXPECT_EQ(kv::testing::run_as_user(*nobody, "ln -sfn /victim /tmp/x/sub"), 0);
#pragma once

#include <string>

#include "support/loopback_child_client.h"  // UnixUser, nobody_user()

namespace kv::testing {

// Runs `command` with /bin/sh as `user` (no supplementary groups) and waits
// for it; its exit status, or -1 when it could not be started or was killed.
int run_as_user(const UnixUser& user, const std::string& command);

}  // namespace kv::testing
