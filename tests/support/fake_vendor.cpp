/*
 * Answers the account endpoints with JSON envelopes. The constructor registers a default for each
 * path: the login-like ones mint a new token per request, user info is read from a field, and the
 * rest are fixed replies. Setters change what later requests get, and mu_ guards the fields they
 * share with the handlers on the server's threads.
 */
#include "support/fake_vendor.h"

#include "support/jwt_fixture.h"

namespace kv::testing {

FakeVendor::FakeVendor(FakeServerOptions options) : server_(std::move(options)) {
  for (const char* path :
       {"/v1/auth/email-login", "/v1/auth/token/refresh", "/v1/auth/wechat/register",
        "/v1/auth/wechat/bind/email", "/v1/users/email"})
    server_.on("POST", path, [this](const FakeRequest&) { return minted_token_reply(); });
  // Built per request, so set_user_info() takes effect without registering the route again.
  server_.on("GET", "/v1/users/info", [this](const FakeRequest&) {
    std::lock_guard lock(mu_);
    return json(ok(user_info_));
  });
  server_.on("POST", "/v1/auth/wechat/web/sessions",
             json(ok(R"({"authorizeUrl":"https://open.example/qr?s=abc","state":"st-1",)"
                     R"("pollSecret":"ps-1"})")));
  for (const char* path : {"/v1/auth/send-email-code", "/v1/users/delete", "/v1/analytics/events"})
    server_.on("POST", path, json(ok()));
}

Reply FakeVendor::minted_token_reply() {
  std::lock_guard lock(mu_);
  // The counter gives each token its own user: "user-1", then "user-2".
  last_token_ = mint_jwt(token_exp_, "user-" + std::to_string(++minted_));
  return json(ok(token_data(last_token_)));
}

void FakeVendor::set_token_exp(std::int64_t exp) {
  std::lock_guard lock(mu_);
  token_exp_ = exp;
}

std::string FakeVendor::last_minted_token() const {
  std::lock_guard lock(mu_);
  return last_token_;
}

void FakeVendor::set_user_info(std::string data_json) {
  std::lock_guard lock(mu_);
  user_info_ = std::move(data_json);
}

// The envelope is built now and replaces the session's earlier one; a session has no default poll
// answer.
void FakeVendor::set_poll_data(const std::string& state_segment, std::string data_json) {
  server_.on("POST", "/v1/auth/wechat/web/sessions/" + state_segment + "/poll",
             json(ok(data_json)));
}

std::vector<FakeRequest> FakeVendor::requests(const std::string& path) const {
  std::vector<FakeRequest> out;
  // requests() returns a copy, so moving out of it leaves the server's records whole.
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

// The text is inserted as it is, so data_json must be valid JSON; when empty, the "data" key is
// left out.
std::string FakeVendor::ok(const std::string& data_json) {
  if (data_json.empty()) return R"({"code":"000000","message":"ok"})";
  return R"({"code":"000000","message":"ok","data":)" + data_json + "}";
}

// Neither value is escaped, so a quote or backslash in them would break the JSON.
std::string FakeVendor::fail(const std::string& code, const std::string& message) {
  return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

std::string FakeVendor::token_data(const std::string& token, bool registered) {
  return R"({"token":")" + token + R"(","tokenType":"Bearer","registered":)" +
         (registered ? "true" : "false") + "}";
}

Reply FakeVendor::json(std::string body, int status) {
  Reply r = Reply::text(std::move(body), "application/json");
  r.status = status;
  return r;
}

}  // namespace kv::testing
