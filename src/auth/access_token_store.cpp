/*
 * Reads, writes and deletes the token file, wrapping the JSON in data protection where that is
 * available. Reading tells the two forms apart by their content, so a plain file works under a
 * configured protection too. Writing falls back to plain JSON only when the credential store is
 * unavailable; its other errors stop the write.
 */
#include "auth/access_token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"

namespace kv::auth {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "kestrovale_lib::auth::access_token_service";
}

Result<AccessTokenStore, AuthError> open_token_store(fs::path data_dir,
                                                     std::shared_ptr<platform::DataProtection> p) {
  if (std::error_code ec = make_private_dir(data_dir))
    return auth_repository_failed("创建授权数据目录失败: " + os_error_text(ec));
  return AccessTokenStore{data_dir / "access_token.json", std::move(p)};
}

Result<std::optional<StoredAccessToken>, AuthError> read_access_token(const AccessTokenStore& s) {
  struct stat st {};
  // A failed stat means signed out, not an error. Once stat succeeds, a file that cannot be read,
  // unprotected or parsed is an error.
  if (::stat(s.path.c_str(), &st) != 0) return std::optional<StoredAccessToken>{};
  auto bytes = read_whole_file(s.path);
  if (!bytes) return auth_repository_failed("读取 accessToken 失败: " + bytes.error());

  std::string text = std::move(*bytes);
  if (platform::DataProtection::is_protected(text)) {
    // A protected file cannot be read without the protection, so this fails instead of passing for
    // signed out.
    if (!s.protection)
      return auth_repository_failed("解析 accessToken 失败: no data protection is configured");
    auto plain = s.protection->unprotect(text);
    if (!plain) return auth_repository_failed("解析 accessToken 失败: " + plain.error());
    text = std::move(*plain);
  }
  auto token = stored_token_from_json(text);
  if (!token) return auth_repository_failed("解析 accessToken 失败: " + token.error());
  return std::optional<StoredAccessToken>(std::move(*token));
}

Result<void, AuthError> write_access_token(const AccessTokenStore& s, const StoredAccessToken& t) {
  if (s.path.has_parent_path()) {
    // Repeated at each write, since the folder may have been removed after the store was opened.
    if (std::error_code ec = make_private_dir(s.path.parent_path()))
      return auth_repository_failed("创建授权数据目录失败: " + os_error_text(ec));
  }
  auto text = stored_token_to_json(t);
  if (!text) return auth_repository_failed("序列化 accessToken 失败: " + text.error());

  std::string bytes;
  // Without a protection object, an error marked unavailable is made up, so both cases share the
  // plain-text branch below.
  auto protected_bytes = s.protection
                             ? s.protection->protect(*text)
                             : Result<std::string, platform::KeyStoreError>(
                                   platform::KeyStoreError{true, "no credential store configured"});
  if (protected_bytes) {
    bytes = std::move(*protected_bytes);
  } else if (protected_bytes.error().unavailable) {
    // No credential store on this desktop: the file stays readable by this
    // user alone (0600 in the private data folder), as token files of
    // command-line tools are.
    KV_WARN(kTarget,
            "[auth][repository] unprotected_write store=secret_service reason={} file={} mode=0600",
            log::cut(protected_bytes.error().text), log::cut(s.path.filename().string()));
    bytes = std::move(*text);
  } else {
    // The store is there but failed: the token is not written in plain form, and the existing file
    // is untouched because the replacement comes later.
    return auth_repository_failed("写入 accessToken 失败: " + protected_bytes.error().text);
  }
  if (auto w = replace_file(s.path, bytes, 0600); !w)
    return auth_repository_failed("写入 accessToken 失败: " + w.error());
  return {};
}

// Deleting twice succeeds, as ENOENT counts as done.
Result<void, AuthError> delete_access_token(const AccessTokenStore& s) {
  if (::unlink(s.path.c_str()) == 0 || errno == ENOENT) return {};
  return auth_repository_failed("删除 accessToken 失败: " + os_error_text(errno));
}

}  // namespace kv::auth
