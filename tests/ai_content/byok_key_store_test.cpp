// The provider key store on a real Secret Service: gnome-keyring on a private
// session bus in a temporary HOME.
#include <gtest/gtest.h>

#include "ai_content/byok/key_store.h"
#include "platform/credential_store.h"
#include "support/keyring_session.h"

namespace kv::byok {
namespace {

using kv::testing::KeyringSession;

// Writes, overwrites and deletes keys in a live keyring, and checks them twice: through the
// store's own get, and through a separate lookup by service name and ref, so a value the store
// merely remembered would not pass. The fixture makes a new store for each test over the session
// that KeyringSession::use() hands out; the tests use different refs, so their entries do not
// meet. The last test works without the fixture: it starts a probe program with a chosen bus
// address and reads its answer.
class ByokKeyStoreOnKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring = &KeyringSession::use();
    store = make_byok_key_store(platform::make_secret_service_store());
  }
  KeyringSession* keyring = nullptr;
  std::shared_ptr<ByokKeyStore> store;
};

TEST_F(ByokKeyStoreOnKeyring, SetOverwriteDeleteAndAbsentEntries) {
  const std::string ref = "0190f000-0000-7000-8000-00000000abcd";
  // The result has two layers: the call succeeds, and the optional inside it is empty. Absence is
  // therefore not an error.
  auto absent = store->get(ref);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(store->remove(ref)) << "deleting what is absent succeeds";

  ASSERT_TRUE(store->set(ref, "  sk-first  "));
  EXPECT_EQ(*store->get(ref), "  sk-first  ") << "spaces are kept";
  EXPECT_EQ(keyring->secret_tool_lookup(byok_credential_service(), ref), "  sk-first  ");
  ASSERT_TRUE(store->set(ref, "sk-second"));
  EXPECT_EQ(*store->get(ref), "sk-second");
  EXPECT_EQ(keyring->secret_tool_lookup(byok_credential_service(), ref), "sk-second");

  ASSERT_TRUE(store->remove(ref));
  EXPECT_FALSE(*store->get(ref));
  EXPECT_FALSE(keyring->secret_tool_lookup(byok_credential_service(), ref));
}

TEST_F(ByokKeyStoreOnKeyring, AKeyMayHoldAtMost1280Utf16Units) {
  const std::string ref = "0190f000-0000-7000-8000-00000000beef";
  std::string bmp(1279, 'k');
  ASSERT_TRUE(store->set(ref, bmp + "é"));  // 1280 units
  EXPECT_EQ(*store->get(ref), bmp + "é");
  // 1279 units plus a surrogate pair make 1281, one over the limit, and the refusal leaves the
  // earlier value in place.
  EXPECT_EQ(store->set(ref, bmp + "😀").error(), ByokError::Credentials)
      << "1281: a pair counts two";
  EXPECT_EQ(*store->get(ref), bmp + "é") << "nothing was written";
  // 640 pairs are exactly 1280 units but 2560 bytes of UTF-8, so a limit counted in bytes would
  // fail here.
  std::string pairs;
  for (int i = 0; i < 640; ++i) pairs += "😀";
  ASSERT_TRUE(store->set(ref, pairs));
  EXPECT_EQ(keyring->secret_tool_lookup(byok_credential_service(), ref), pairs);
  EXPECT_EQ(store->set(ref, pairs + "x").error(), ByokError::Credentials);
}

TEST(ByokKeyStoreUnavailable, NoBusOrNoSecretServiceIsCredentials) {
  for (const std::string& address :
       {KeyringSession::no_bus_address(), KeyringSession::bus_without_secret_service()}) {
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"get", "acc"}, std::vector<std::string>{"set", "acc", "k"},
          std::vector<std::string>{"remove", "acc"}}) {
      std::vector<std::string> argv{KV_BYOK_KEY_PROBE};
      argv.insert(argv.end(), call.begin(), call.end());
      // The address goes into the environment of a child process, which leaves this process and
      // its keyring session untouched.
      auto r = kv::testing::run_child(argv, {{"DBUS_SESSION_BUS_ADDRESS", address}});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "417004") << call[0] << " on " << address;
    }
  }
}

}  // namespace
}  // namespace kv::byok
