// The account's commands for e-mail sign-in, the two inline token checks,
// sign-out and deletion, and the account sync worker that the sign-in and
// binding commands start after they have stored a token.
#pragma once

#include <asio/any_io_executor.hpp>
#include <string>

#include "auth/access_token_service.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command_table.h"

namespace kv::auth {

// Starts account_sync_worker on `executor` and returns at once; nobody waits
// for it. The states come from the handle's registered module states.
void spawn_account_sync(const ipc::AppHandle& app, std::string reason,
                        asio::any_io_executor executor);

// The local sign-out: the token file, then the profile cache. The error is an
// AuthError (token file) or a UserError (profile cache), each as CodedError.
Result<void, CodedError> logout_service(const ipc::AppHandle& app, const AuthModuleState& state);

void register_access_token_commands(ipc::CommandTable& t);

}  // namespace kv::auth

namespace kv::ipc {
template <>
struct ToJson<kv::auth::AuthStatus> {
  static nlohmann::ordered_json encode(const kv::auth::AuthStatus& s) {
    return kv::auth::auth_status_json(s);
  }
};
}  // namespace kv::ipc
