// A fake of the vendor's cloud service on the shared fake HTTP server
// (127.0.0.1, port 0, a random path prefix in its base URL, Host checked,
// every request recorded). It answers every account endpoint with a success
// envelope and JWTs minted with a chosen expiry; a test replaces any answer
// with the server's own scripted replies.
//
//   kv::testing::FakeVendor vendor;
//   vendor.server().on("POST", "/v1/auth/email-login",
//                      kv::testing::Reply::text(R"({"code":"200017"})", "application/json"));
//   options.api_base_url = vendor.base_url();
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace kv::testing {

class FakeVendor {
 public:
  explicit FakeVendor(FakeServerOptions options = {});

  FakeHttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  // The expiry of the tokens the default answers mint from now on.
  void set_token_exp(std::int64_t exp);
  std::string last_minted_token() const;
  // The `data` of "/v1/users/info".
  void set_user_info(std::string data_json);
  // The `data` of a poll of session `state` (the path as it arrives).
  void set_poll_data(const std::string& state_segment, std::string data_json);

  // Requests of one path (without the prefix), in arrival order.
  std::vector<FakeRequest> requests(const std::string& path) const;

  // Envelopes: a success with `data_json` (none when empty), and a failure.
  static std::string ok(const std::string& data_json = "");
  static std::string fail(const std::string& code, const std::string& message = "m");
  static std::string token_data(const std::string& token, bool registered = false);
  static Reply json(std::string body, int status = 200);

 private:
  Reply minted_token_reply();

  FakeHttpServer server_;
  mutable std::mutex mu_;
  std::int64_t token_exp_ = 4102444800;  // 2100-01-01
  std::string last_token_;
  int minted_ = 0;
  std::string user_info_ =
      R"({"id":"user-1","phone":null,"email":"a@example.com","nickname":"Ann","userType":"FREE"})";
};

}  // namespace kv::testing
