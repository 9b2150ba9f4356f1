// A private session bus with an unlocked gnome-keyring on it, for tests of
// what keeps secrets in the Secret Service. It runs in a temporary HOME and
// XDG_RUNTIME_DIR, so no real keyring is touched, and knows no activatable
// services, so nothing else starts on it.
//
//   auto& keyring = kv::testing::KeyringSession::use();   // first call starts it
//   // DBUS_SESSION_BUS_ADDRESS now names the private bus: libsecret finds the keyring.
//   EXPECT_EQ(keyring.secret_tool_lookup("svc", "acc"), "key");
//
// One per process, started before the process first talks to the session bus
// (GLib keeps its first session connection for good) and stopped at exit.
// Tests that need one run in their own process (ctest runs each case alone).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

class KeyringSession {
 public:
  // Starts the bus and the keyring on first use and points this process's
  // DBUS_SESSION_BUS_ADDRESS at the bus. Aborts the test program on failure.
  static KeyringSession& use();

  const std::string& bus_address() const { return address_; }
  // The environment for a child that should use this bus and keyring.
  std::map<std::string, std::string> env() const;
  // What `secret-tool lookup service S account A` prints (none when it fails).
  std::optional<std::string> secret_tool_lookup(const std::string& service,
                                                const std::string& account) const;

  // A private bus without a Secret Service, and an address with no bus at all,
  // for the failure cases (used by child processes through their environment).
  static std::string bus_without_secret_service();
  static std::string no_bus_address();

  ~KeyringSession();

 private:
  KeyringSession() = default;
  void start();

  std::filesystem::path root_;
  std::string address_;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
};

// Runs `argv` with `env` added to this process's environment and returns its
// exit status and standard output.
struct ChildResult {
  int status = -1;
  std::string out;
};
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env);

}  // namespace kv::testing
