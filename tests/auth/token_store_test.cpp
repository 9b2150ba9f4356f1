/*
 * Checks how the access token is kept on disk: encoded as JSON, protected with a key from a key
 * source, and written with owner-only permissions. The fixture joins an in-memory key source, a
 * protection object that uses it and a store under a temporary folder, so a test can take the key
 * away, swap it or damage the file between a write and a read. When no key source answers, the
 * write falls back to plain JSON with a warning, whereas a protected file that cannot be opened is
 * reported as a parse failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "auth/access_token_store.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "platform/data_protection.h"
#include "support/temp_dir.h"

namespace kv::auth {
namespace {
namespace fs = std::filesystem;

struct StoreFixture : ::testing::Test {
  kv::testing::TempDir dir;
  std::shared_ptr<platform::MemoryKeySource> keys = std::make_shared<platform::MemoryKeySource>();
  std::shared_ptr<platform::DataProtection> protection =
      std::make_shared<platform::DataProtection>(keys);
  // Opening also creates the data folder, which is why tests can put a file at the store's path
  // straight afterwards. Stores opened here share the fixture's protection object and therefore
  // its key.
  AccessTokenStore store() { return *open_token_store(dir.path() / "data", protection); }
  std::string file_bytes() { return *read_whole_file(dir.path() / "data" / "access_token.json"); }
  mode_t file_mode(const fs::path& p) {
    // Zeroed first, so that a failed stat gives mode 0 and the comparison with 0600 fails instead
    // of reading an indeterminate value.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

const StoredAccessToken kToken{"hdr.eyJleHAiOjE3NDEzMjc1MDl9.sig", "Bearer", 1741327509,
                               "https://img/a.png"};

TEST_F(StoreFixture, ProtectedFileHoldsNoCopyOfTheToken) {
  auto s = store();
  ASSERT_TRUE(write_access_token(s, kToken).ok());
  std::string bytes = file_bytes();
  EXPECT_TRUE(platform::DataProtection::is_protected(bytes));
  // Looks for the start of the token's middle segment, so even a partial copy in the file would be
  // noticed.
  EXPECT_EQ(bytes.find("eyJleHAi"), std::string::npos);
  EXPECT_EQ(bytes.find("Bearer"), std::string::npos);
  EXPECT_EQ(file_mode(s.path), 0600u);
  // What the protection hides is exactly the written form.
  EXPECT_EQ(*protection->unprotect(bytes), *stored_token_to_json(kToken));
  auto back = read_access_token(s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, kToken);
}

TEST_F(StoreFixture, PlainFileIsReadAndRewrittenProtected) {
  auto s = store();
  // The leading newline and spaces check that a plain file is still recognised when its first byte
  // is not the opening brace. The temporary stream closes at the end of the statement, so the text
  // is on disk before the read.
  std::ofstream(s.path) << "\n  " << *stored_token_to_json(kToken);
  auto back = read_access_token(s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, kToken);
  ASSERT_TRUE(write_access_token(s, **back).ok());
  EXPECT_TRUE(platform::DataProtection::is_protected(file_bytes()));
}

TEST_F(StoreFixture, WithoutACredentialStoreTheFileIsPlainAndPrivate) {
  // Has to come before the first write: later on the key would already have been loaded, and
  // KeyIsMadeOnceAndReadOnce shows that it is not fetched again.
  keys->set_unavailable(true);
  auto s = store();
  log::ScopedCapture capture;
  ASSERT_TRUE(write_access_token(s, kToken).ok());
  EXPECT_EQ(file_bytes(), *stored_token_to_json(kToken));
  EXPECT_EQ(file_mode(s.path), 0600u);
  auto warns = capture->matching("unprotected_write");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  for (const auto& r : capture->records())
    EXPECT_EQ(r.message.find(kToken.token), std::string::npos);

  // Once the store answers, the next save protects the file.
  keys->set_unavailable(false);
  ASSERT_TRUE(write_access_token(s, kToken).ok());
  EXPECT_TRUE(platform::DataProtection::is_protected(file_bytes()));
}

TEST_F(StoreFixture, AMissingOrWrongKeyIsAParseFailure) {
  auto s = store();
  ASSERT_TRUE(write_access_token(s, kToken).ok());
  // Another key store: the key that protected the file is not there.
  auto other = open_token_store(
      dir.path() / "data",
      std::make_shared<platform::DataProtection>(std::make_shared<platform::MemoryKeySource>()));
  log::ScopedCapture capture;
  auto r = read_access_token(*other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "402010");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // detail is left open.
  EXPECT_EQ(r.error().detail().rfind("解析 accessToken 失败: ", 0), 0u);

  // A key of its own (made by a write elsewhere) does not open it either.
  auto keys2 = std::make_shared<platform::MemoryKeySource>();
  auto p2 = std::make_shared<platform::DataProtection>(keys2);
  // Protecting anything makes this source create a key, so the read below meets a wrong key rather
  // than an absent one.
  ASSERT_TRUE(p2->protect("{}").ok());
  auto wrong = read_access_token(AccessTokenStore{s.path, p2});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().detail().rfind("解析 accessToken 失败: ", 0), 0u);

  // A changed byte is refused, not read as something else.
  std::string bytes = file_bytes();
  // Flipping one bit is certain to change the byte, and the length stays the same.
  bytes[bytes.size() - 3] ^= 1;
  ASSERT_TRUE(replace_file(s.path, bytes, 0600).ok());
  EXPECT_FALSE(read_access_token(s).ok());
}

TEST_F(StoreFixture, KeyIsMadeOnceAndReadOnce) {
  auto s = store();
  ASSERT_TRUE(write_access_token(s, kToken).ok());
  auto first = keys->secret();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_access_token(s, kToken).ok());
    ASSERT_TRUE(read_access_token(s).ok());
  }
  EXPECT_EQ(keys->secret(), first);
  // Four writes and three reads share one load, because the protection object keeps the key after
  // its first use.
  EXPECT_EQ(keys->loads(), 1);
}

TEST_F(StoreFixture, FileStates) {
  auto s = store();
  auto none = read_access_token(s);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(delete_access_token(s).ok());

  // A folder in place of the file: reads fail, removal fails, writes fail and
  // leave it as it was.
  fs::create_directories(s.path / "inside");
  log::ScopedCapture capture;
  auto r = read_access_token(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail().rfind("读取 accessToken 失败: ", 0), 0u);
  auto d = delete_access_token(s);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().detail().rfind("删除 accessToken 失败: ", 0), 0u);
  auto w = write_access_token(s, kToken);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().detail().rfind("写入 accessToken 失败: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(s.path / "inside"));
  // One record for each failed call: the read, the delete and the write. The earlier calls on the
  // missing file succeeded and ran before the capture began.
  EXPECT_EQ(capture->matching("[auth][repository] failed error=").size(), 3u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path() / "data")) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

TEST_F(StoreFixture, AFolderBelowARegularFileCannotHoldTheStore) {
  // A regular file as parent makes folder creation fail even for root, which a permission-based
  // setup would not.
  std::ofstream(dir.path() / "file") << "x";
  log::ScopedCapture capture;
  auto s = open_token_store(dir.path() / "file" / "data", protection);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), "402010");
  EXPECT_EQ(s.error().detail().rfind("创建授权数据目录失败: ", 0), 0u);
}

}  // namespace
}  // namespace kv::auth
