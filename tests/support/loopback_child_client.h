// A real client process for loopback servers: a forked child that may first
// become another Unix user (the suite runs as root, so setresuid works), then
// connects to 127.0.0.1:<port>, sends one request and either reads the whole
// answer (until the server closes) or closes at once.
//
//   auto nobody = kv::testing::nobody_user();
//   kv::testing::LoopbackChildClient client(port, "GET /health HTTP/1.1\r\n...", nobody);
//   auto answer = client.finish();   // what the child received, or why it failed
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kv::testing {

struct UnixUser {
  uid_t uid;
  gid_t gid;
};

// The account "nobody"; none when the machine has none.
std::optional<UnixUser> nobody_user();

class LoopbackChildClient {
 public:
  struct Options {
    bool read_answer = true;  // else close right after sending
    // An IPv6 socket connected to ::ffff:127.0.0.1, as dual-stack clients do.
    bool dual_stack = false;
  };
  // Starts the child at once. `as_user`: none keeps this process's user.
  LoopbackChildClient(std::uint16_t port, std::string request, std::optional<UnixUser> as_user,
                      Options options);
  LoopbackChildClient(std::uint16_t port, std::string request, std::optional<UnixUser> as_user)
      : LoopbackChildClient(port, std::move(request), std::move(as_user), Options{}) {}
  // Kills and reaps a child that is still running.
  ~LoopbackChildClient();
  LoopbackChildClient(const LoopbackChildClient&) = delete;
  LoopbackChildClient& operator=(const LoopbackChildClient&) = delete;

  struct Outcome {
    bool ok = false;       // the child switched user, connected and sent the request
    std::string failure;   // why not, when !ok
    std::string received;  // what the server sent (empty without read_answer)
  };
  // Waits for the child to end.
  Outcome finish();

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;  // the child's report and what it received
};

}  // namespace kv::testing
