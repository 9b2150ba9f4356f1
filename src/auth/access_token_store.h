// "access_token.json": whether the user is signed in. Nothing of it is kept in
// memory; every operation goes to the file. At rest the JSON is protected with
// the per-user data protection (platform/data_protection.h); a plain JSON file
// is read as well and written protected at the next save. Without a reachable
// credential store the file is written as plain JSON (mode 0600, in the
// private data folder) with one Warn line, so sign-in still works there.
//
// The calls are short blocking file operations, made on the calling thread.
// Failures are AuthError RepositoryFailed, logged once where they are made.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "auth/auth_error.h"
#include "auth/types.h"
#include "base/result.h"
#include "platform/data_protection.h"

namespace kv::auth {

struct AccessTokenStore {
  std::filesystem::path path;  // <data folder>/access_token.json
  std::shared_ptr<platform::DataProtection> protection;
};

// Creates the folder with its parents; the store's path in it.
Result<AccessTokenStore, AuthError> open_token_store(std::filesystem::path data_dir,
                                                     std::shared_ptr<platform::DataProtection> p);

// None when the file's metadata cannot be read (absent, unreachable).
Result<std::optional<StoredAccessToken>, AuthError> read_access_token(const AccessTokenStore& s);
Result<void, AuthError> write_access_token(const AccessTokenStore& s, const StoredAccessToken& t);
// A missing file counts as removed.
Result<void, AuthError> delete_access_token(const AccessTokenStore& s);

}  // namespace kv::auth
