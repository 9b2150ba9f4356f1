/*
 * Gives account errors their codes, texts and log records, and maps failures reported by the
 * service onto them. Fixed kinds take their text from one table, while Remote answers from the
 * ApiError it carries. A service failure enters through auth_remote_failed, which tries the
 * narrower meanings first and wraps what remains. Both tables are constant, so errors share no
 * changing state.
 */
#include "auth/auth_error.h"

#include <fmt/core.h>

#include <array>
#include <utility>

#include "base/debug_quoted.h"
#include "base/log.h"

namespace kv::auth {
namespace {

constexpr const char* kTarget = "kestrovale_lib::auth::error";

struct KindInfo {
  AuthError::Kind kind;
  const char* variant;
  const char* code;
  const char* message;
};

// One row for each kind except Remote, which has no fixed text. A new kind needs a row here and a
// larger array size, or info() answers with the LoginRequired row.
constexpr std::array<KindInfo, 17> kKinds{{
    {AuthError::Kind::LoginRequired, "LoginRequired", "402001", "用户未登录或登录已过期"},
    {AuthError::Kind::VerificationCodeTooFrequent, "VerificationCodeTooFrequent", "402002",
     "验证码发送过于频繁"},
    {AuthError::Kind::VerificationCodeNotFound, "VerificationCodeNotFound", "402003",
     "验证码不存在或已过期"},
    {AuthError::Kind::VerificationCodeUsed, "VerificationCodeUsed", "402004", "验证码已使用"},
    {AuthError::Kind::VerificationCodeExpired, "VerificationCodeExpired", "402005", "验证码已过期"},
    {AuthError::Kind::VerificationCodeIncorrect, "VerificationCodeIncorrect", "402006",
     "验证码不正确"},
    {AuthError::Kind::EmailSendFailed, "EmailSendFailed", "402007", "邮件发送失败"},
    {AuthError::Kind::InvalidParameter, "InvalidParameter", "402008", "参数无效"},
    {AuthError::Kind::InvalidToken, "InvalidToken", "402009", "登录信息无效，请重新登录"},
    {AuthError::Kind::RepositoryFailed, "RepositoryFailed", "402010", "登录信息读写失败"},
    {AuthError::Kind::EmailInvalid, "EmailInvalid", "402011", "邮箱格式不正确"},
    {AuthError::Kind::EmailRequired, "EmailRequired", "402012", "请先绑定邮箱"},
    {AuthError::Kind::EmailAlreadyBound, "EmailAlreadyBound", "402013", "账号已绑定邮箱"},
    {AuthError::Kind::EmailAccountConflict, "EmailAccountConflict", "402014",
     "该邮箱已有账号，当前账号也有会员，无法自动关联，请联系客服"},
    {AuthError::Kind::ExternalAccountAlreadyBound, "ExternalAccountAlreadyBound", "402015",
     "该邮箱的账号已绑定其他同类账号"},
    {AuthError::Kind::LoginMethodUnavailable, "LoginMethodUnavailable", "402016",
     "该登录方式暂不可用"},
    {AuthError::Kind::LoginAuthorizationExpired, "LoginAuthorizationExpired", "402017",
     "授权已过期，请重新登录"},
}};

// Searches by kind, not by position, so rows may be reordered, except that the first doubles as
// the fallback. Remote has no row: callers must deal with it before coming here.
const KindInfo& info(AuthError::Kind k) {
  for (const auto& i : kKinds)
    if (i.kind == k) return i;
  return kKinds[0];
}

// Service codes that have an account kind of their own. LoginRequired, InvalidToken,
// RepositoryFailed and EmailInvalid are not reached through this table.
constexpr std::array<std::pair<const char*, AuthError::Kind>, 13> kServiceCodes{{
    {"200003", AuthError::Kind::VerificationCodeTooFrequent},
    {"200004", AuthError::Kind::VerificationCodeNotFound},
    {"200009", AuthError::Kind::VerificationCodeUsed},
    {"200011", AuthError::Kind::LoginAuthorizationExpired},
    {"200016", AuthError::Kind::VerificationCodeExpired},
    {"200017", AuthError::Kind::VerificationCodeIncorrect},
    {"200030", AuthError::Kind::EmailSendFailed},
    {"200031", AuthError::Kind::EmailRequired},
    {"200032", AuthError::Kind::EmailAlreadyBound},
    {"200033", AuthError::Kind::EmailAccountConflict},
    {"200034", AuthError::Kind::ExternalAccountAlreadyBound},
    {"200035", AuthError::Kind::LoginMethodUnavailable},
    {"200131", AuthError::Kind::InvalidParameter},
}};

}  // namespace

// The detail is stored for any kind, but debug() prints it only for InvalidToken and
// RepositoryFailed.
AuthError AuthError::with_detail(Kind kind, std::string detail) {
  AuthError e(kind);
  e.detail_ = std::move(detail);
  return e;
}

AuthError AuthError::remote(ApiError error) {
  AuthError e(Kind::Remote);
  e.api_ = std::move(error);
  return e;
}

std::string_view AuthError::code() const {
  // A Remote built from its kind alone carries no ApiError; it then reports 401004, and message()
  // is empty.
  if (kind_ == Kind::Remote) return api_ ? api_->code() : std::string_view("401004");
  return info(kind_).code;
}

std::string_view AuthError::message() const {
  if (kind_ == Kind::Remote) return api_ ? api_->message() : std::string_view();
  return info(kind_).message;
}

std::string AuthError::debug() const {
  if (kind_ == Kind::Remote) return fmt::format("Remote({})", api_ ? api_->debug() : "");
  const char* v = info(kind_).variant;
  if (kind_ == Kind::InvalidToken || kind_ == Kind::RepositoryFailed)
    return fmt::format("{} {{ detail: {} }}", v, debug_quoted(detail_));
  return v;
}

// code() and message() return views, so both are copied into strings of their own here.
CodedError AuthError::to_coded() const {
  return CodedError(std::string(code()), std::string(message()), debug(), {});
}

std::string_view auth_error_code(const AuthError& e) { return e.code(); }
std::string_view auth_error_message(const AuthError& e) { return e.message(); }

AuthError auth_invalid_token(std::string_view detail) {
  // Only the log record gets the text through log::cut; the error keeps the detail in full.
  KV_WARN(kTarget, "[auth][service] invalid_token error={}", log::cut(detail));
  return AuthError::with_detail(AuthError::Kind::InvalidToken, std::string(detail));
}

AuthError auth_repository_failed(std::string_view detail) {
  KV_WARN(kTarget, "[auth][repository] failed error={}", log::cut(detail));
  return AuthError::with_detail(AuthError::Kind::RepositoryFailed, std::string(detail));
}

std::optional<AuthError::Kind> auth_kind_for_service_code(std::string_view code) {
  if (code.size() != 6) return std::nullopt;
  for (const auto& [c, k] : kServiceCodes)
    if (code == c) return k;
  return std::nullopt;
}

// The tests run from specific to general. An unauthorized failure becomes LoginRequired whatever
// its service code, and server_code() is read only for Kind::Server. For example, service code
// 200035 becomes LoginMethodUnavailable, whose code() is 402016, while a code outside the table
// ends as Remote.
AuthError auth_remote_failed(ApiError error) {
  if (error.is_unauthorized()) return AuthError::login_required();
  if (error.kind() == ApiError::Kind::Server) {
    if (auto k = auth_kind_for_service_code(error.server_code())) return AuthError(*k);
  }
  KV_WARN(kTarget, "[api][remote] failed error={}", log::cut(error.debug()));
  return AuthError::remote(std::move(error));
}

}  // namespace kv::auth
