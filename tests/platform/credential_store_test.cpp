/*
 * Checks the Secret Service store against a real keyring, then the scripted in-memory store. The
 * keyring tests write through the store and read back with secret-tool, or the other way round, so
 * both sides must agree on how an item is kept. They use different account names, so none relies
 * on an item left by another. Buses that cannot serve secrets are tried in a child process, which
 * takes its bus address from its own environment.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include "support/keyring_session.h"
#include "support/memory_credential_store.h"

namespace kv::platform {
namespace {

using kv::testing::KeyringSession;

constexpr const char* kByok = "com.kestrovale.desktop.byok";
constexpr const char* kDataProtection = "com.kestrovale.desktop.data-protection";

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring_ = &KeyringSession::use(); }
  KeyringSession* keyring_ = nullptr;
  // Member initialisers run before SetUp, so the store is made before this test calls
  // KeyringSession::use(); the first call on the store comes after it.
  std::unique_ptr<CredentialStore> store_ = make_secret_service_store();
};

TEST_F(SecretServiceStoreTest, SetGetOverwriteAndRemoveOnARealKeyring) {
  const std::string ref = "provider-1f2e";
  auto absent = store_->get(kByok, ref);
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  // A missing item is a success holding nullopt, which callers can tell apart from a keyring that
  // failed.
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(store_->set(kByok, ref, "sk-first key ").ok());
  // Reading with another program shows what was really stored; a change made in set and undone in
  // get would otherwise pass unseen.
  EXPECT_EQ(keyring_->secret_tool_lookup(kByok, ref), "sk-first key ") << "spaces are kept";
  ASSERT_TRUE(store_->set(kByok, ref, "sk-密钥-second").ok());
  auto got = store_->get(kByok, ref);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "sk-密钥-second");
  EXPECT_EQ(keyring_->secret_tool_lookup(kByok, ref), "sk-密钥-second");

  // Items of another service or account stay apart.
  ASSERT_TRUE(store_->set(kDataProtection, ref, "other").ok());
  EXPECT_EQ(*store_->get(kByok, ref), "sk-密钥-second");
  // The longer account name must not match the stored one: lookups compare the whole name, not a
  // prefix.
  EXPECT_EQ(*store_->get(kByok, ref + "x"), std::nullopt);

  ASSERT_TRUE(store_->remove(kByok, ref).ok());
  EXPECT_EQ(*store_->get(kByok, ref), std::nullopt);
  EXPECT_EQ(keyring_->secret_tool_lookup(kByok, ref), std::nullopt);
  EXPECT_TRUE(store_->remove(kByok, ref).ok()) << "removing what is absent succeeds";
  EXPECT_EQ(*store_->get(kDataProtection, ref), "other");
}

TEST_F(SecretServiceStoreTest, ItemsCarryTheLabelAndAreFoundByTheirTwoAttributes) {
  ASSERT_TRUE(store_->set(kByok, "acc-7", "v1").ok());
  auto attrs = kv::testing::run_child(
      {"sh", "-c",
       "secret-tool search --all service " + std::string(kByok) + " account acc-7 2>&1"},
      keyring_->env());
  ASSERT_EQ(attrs.status, 0);
  // The label is the account, a dot, then the service.
  EXPECT_NE(attrs.out.find("label = acc-7." + std::string(kByok)), std::string::npos) << attrs.out;
  // An item that another program stored with the same two attributes is found.
  auto stored =
      kv::testing::run_child({"sh", "-c",
                              "printf 'from-tool' | secret-tool store --label=x service " +
                                  std::string(kByok) + " account acc-8"},
                             keyring_->env());
  ASSERT_EQ(stored.status, 0);
  EXPECT_EQ(*store_->get(kByok, "acc-8"), "from-tool");
}

TEST_F(SecretServiceStoreTest, SecretsThatAreNotTextAreRefused) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so this cannot be read as text.
  auto bad = store_->set(kByok, "acc-9", "\xff\xfe");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, CredentialError::Kind::Failed);
  // The refused call must leave nothing behind under the account.
  EXPECT_EQ(*store_->get(kByok, "acc-9"), std::nullopt);
}

TEST(SecretServiceStoreUnavailable, NoBusOrNoSecretServiceIsAClearError) {
  struct Case {
    std::string address;
    const char* prefix;
  };
  const Case cases[] = {
      {KeyringSession::no_bus_address(), "unavailable no Secret Service available: "},
      {KeyringSession::bus_without_secret_service(), "unavailable no Secret Service available: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    for (std::vector<std::string> call : {std::vector<std::string>{"get", kByok, "a"},
                                          {"set", kByok, "a", "secret"},
                                          {"remove", kByok, "a"}}) {
      // The probe's path goes in front as the program to run, which moves the operation name to
      // call[1] for the message below.
      call.insert(call.begin(), KV_CREDENTIAL_PROBE);
      auto r = kv::testing::run_child(call, {{"DBUS_SESSION_BUS_ADDRESS", c.address}});
      // The probe exits with 0 even when it reports a store error, and with 2 for bad arguments,
      // so 0 shows that the call was really made.
      EXPECT_EQ(r.status, 0);
      // rfind with position 0 can match only at the start, so the detail after the prefix is free
      // to vary.
      EXPECT_EQ(r.out.rfind(c.prefix, 0), 0u) << call[1] << ": " << r.out;
    }
  }
}

TEST(MemoryCredentialStore, ScriptedFailuresComeInOrderThenTheStoreWorks) {
  kv::testing::MemoryCredentialStore store;
  using Op = kv::testing::MemoryCredentialStore::Op;
  // A count of 2 fails the next two sets; the third goes through and stores "k".
  store.fail(Op::Set, {CredentialError::Kind::Unavailable, "no bus"}, 2);
  EXPECT_EQ(store.set(kByok, "a", "k").error().kind, CredentialError::Kind::Unavailable);
  EXPECT_FALSE(store.set(kByok, "a", "k").ok());
  EXPECT_TRUE(store.set(kByok, "a", "k").ok());
  EXPECT_EQ(store.peek(kByok, "a"), "k");
  // With -1 the failure does not run out during the three gets. It is tied to Get alone: remove
  // still works, and peek still reads the store.
  store.fail(Op::Get, {CredentialError::Kind::Failed, "locked"}, -1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store.get(kByok, "a").ok());
  EXPECT_TRUE(store.remove(kByok, "a").ok());
  EXPECT_EQ(store.peek(kByok, "a"), std::nullopt);
  // The first set failed yet is logged, and its entry names the service and account but not the
  // secret.
  EXPECT_EQ(store.calls().front(), "set com.kestrovale.desktop.byok a");
}

}  // namespace
}  // namespace kv::platform
