// The external sign-in commands and the e-mail binding of the signed-in account.
#pragma once

#include "auth/external_login.h"
#include "dispatcher/command_table.h"

namespace kv::auth {

void register_external_login_commands(ipc::CommandTable& t);

}  // namespace kv::auth

namespace kv::ipc {
template <>
struct ToJson<kv::auth::ExternalLoginStart> {
  static nlohmann::ordered_json encode(const kv::auth::ExternalLoginStart& s) {
    return kv::auth::external_login_start_json(s);
  }
};
template <>
struct ToJson<kv::auth::ExternalLoginPollResult> {
  static nlohmann::ordered_json encode(const kv::auth::ExternalLoginPollResult& r) {
    return kv::auth::external_login_poll_result_json(r);
  }
};
}  // namespace kv::ipc
