/*
 * Checks how the token file is protected with and without a keyring on the session bus. The parent
 * test first runs the child test in a separate process with a bus that has no Secret Service, then
 * opens the same data directory itself with a keyring available. Both processes talk to the
 * parent's fake vendor, so the parent knows which token the child was given. The order matters:
 * the plain file written by the child is the starting point for the protected save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app_core.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "platform/data_protection.h"
#include "support/fake_vendor.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kv::testing {
namespace {
namespace fs = std::filesystem;

// These two variables carry the data directory and the vendor's address from the parent to the
// child.
constexpr const char* kRootVar = "KV_ACCOUNT_CHILD_ROOT";
constexpr const char* kApiVar = "KV_ACCOUNT_CHILD_API";

// Starts a core on the given data directory. Calling it again with the same root gives a core that
// sees what an earlier one saved. A failed start is reported but does not stop the test, and the
// core is returned anyway.
std::unique_ptr<AppCore> core_on(const fs::path& root, const std::string& api) {
  AppCoreOptions o;
  o.paths = test_paths(root);
  o.api_base_url = api;
  auto core = std::make_unique<AppCore>(std::move(o));
  auto started = core->start();
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  return core;
}

// Runs in a child process whose session bus has no Secret Service.
TEST(KeyringProtectionChild, SignInWithoutAKeyring) {
  // In an ordinary run of the whole binary the variables are unset and the test skips itself.
  const char* root = std::getenv(kRootVar);
  const char* api = std::getenv(kApiVar);
  if (!root || !api) GTEST_SKIP() << "run by KeyringProtection.PlainWithoutAKeyringThenProtected";
  log::ScopedCapture capture;
  auto core = core_on(root, api);
  auto out = core->invoke("email_login", {{"email", "a@b.c"}, {"code", "1"}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // One sign-in makes one save, so exactly one warning is expected. The sign-in itself still
  // succeeds.
  auto warns = capture->matching("[auth][repository] unprotected_write");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(core->invoke("has_access_token").value, true);
}

TEST(KeyringProtection, PlainWithoutAKeyringThenProtected) {
  FakeVendor vendor;
  TempDir root("kv-keyring-account");
  // Runs this same binary again, with a filter that selects the child test alone.
  auto child =
      run_child({"/proc/self/exe", "--gtest_filter=KeyringProtectionChild.*"},
                {{kRootVar, root.path().string()},
                 {kApiVar, vendor.base_url()},
                 {"DBUS_SESSION_BUS_ADDRESS", KeyringSession::bus_without_secret_service()}});
  // A skipped test also exits with 0, so it is the file checks below that show the child really
  // signed in.
  ASSERT_EQ(child.status, 0) << child.out;
  const fs::path file = test_paths(root.path()).data_dir / "access_token.json";
  auto plain = read_whole_file(file);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(platform::DataProtection::is_plain_json(*plain));
  EXPECT_NE(plain->find(vendor.last_minted_token()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone, which matters because the token lies in the file as
  // plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With a keyring on the bus, the plain file is read and the next save protects it.
  auto& keyring = KeyringSession::use();
  auto core = core_on(root.path(), vendor.base_url());
  EXPECT_EQ(core->invoke("has_access_token").value, true);
  ASSERT_TRUE(core->invoke("email_login", {{"email", "a@b.c"}, {"code", "2"}}).resolved);
  auto bytes = read_whole_file(file);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(platform::DataProtection::is_protected(*bytes));
  // The second sign-in's token must not be findable in the raw bytes, whatever format they have.
  EXPECT_EQ(bytes->find(vendor.last_minted_token()), std::string::npos);
  EXPECT_EQ(core->invoke("has_access_token").value, true);
  auto key = keyring.secret_tool_lookup("com.kestrovale.desktop.data-protection", "user-data-key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);

  // A new process reads the key back from the keyring.
  core.reset();
  // The first core is gone by now, so this one has to open the protected file without that
  // object's state.
  auto again = core_on(root.path(), vendor.base_url());
  EXPECT_EQ(again->invoke("has_access_token").value, true);
}

}  // namespace
}  // namespace kv::testing
