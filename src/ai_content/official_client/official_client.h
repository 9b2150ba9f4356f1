// The vendor's AI service. One OfficialChatClient per process streams a
// round's messages to POST "/v1/ai/chat/stream" with the signed-in user's
// access token and reads the answer as named server-sent events ("delta",
// "thinking", "error", "done"). Each run gets its own OfficialChatProvider
// bound to the task id that the service records the request under.
//
//   auto client = OfficialChatClient::create(account_state, api_base_url);   // once, at setup
//   OfficialChatProvider provider(task_id, *client, /*pro=*/false);
//   auto out = co_await provider.stream_chat(messages, 1, sink);  // CodedError on failure
//
// The access token is only ever put into the request's Authorization header;
// it is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/chat_provider.h"
#include "auth/access_token_service.h"
#include "auth/api_client.h"
#include "auth/api_error.h"
#include "base/error.h"
#include "base/result.h"
#include "runtime/task.h"

namespace kv::ai_content {

inline constexpr std::string_view kOfficialChatPath = "/v1/ai/chat/stream";
// The most answer text one request may collect (reasoning text is not counted).
inline constexpr std::size_t kOfficialAnswerLimit = std::size_t{2} << 20;
// The body limit of the service's envelope replies.
inline constexpr std::size_t kOfficialEnvelopeLimit = 65536;

// "high" for purpose 0, "low" for 1, "none" for 2 (and anything lighter).
std::string_view official_reasoning_effort(std::uint8_t purpose);
// {"messages","model","reasoningEffort","recordId"}, in that order.
nlohmann::ordered_json official_request_body(std::string_view record_id, bool pro,
                                             std::uint8_t purpose,
                                             const std::vector<ChatMessage>& messages);
// What a failure of the service is shown as: the AI errors of its codes,
// LoginRequired for a refused token, the cloud error itself for "100000",
// OfficialFailed for everything else.
CodedError official_error_from_api(const auth::ApiError& error);

class OfficialChatClient {
 public:
  OfficialChatClient(auth::AuthModuleState account, auth::ApiClient client)
      : account_(std::move(account)), client_(std::move(client)) {}

  // Builds the client's own HTTP client (the AI profile) for the base URL;
  // fails with the cloud client's "AI HTTP initialization failed".
  static Result<std::shared_ptr<OfficialChatClient>, auth::ApiError> create(
      auth::AuthModuleState account, std::string_view api_base_url,
      auth::ApiClientOptions options = {});

  Task<Result<ChatOutput>> official_stream_chat(std::string record_id, bool pro,
                                                std::uint8_t purpose,
                                                std::vector<ChatMessage> messages,
                                                const ChatSink& sink) const;

  const auth::ApiClient& api_client() const { return client_; }

 private:
  auth::AuthModuleState account_;
  auth::ApiClient client_;
};

class OfficialChatProvider final : public ChatProvider {
 public:
  OfficialChatProvider(std::string record_id, std::shared_ptr<const OfficialChatClient> client,
                       bool pro)
      : record_id_(std::move(record_id)), client_(std::move(client)), pro_(pro) {}

  std::string fingerprint() const override { return {}; }
  Task<Result<ChatOutput>> stream_chat(std::vector<ChatMessage> messages, std::uint8_t purpose,
                                       const ChatSink& sink) override;

 private:
  std::string record_id_;
  std::shared_ptr<const OfficialChatClient> client_;
  bool pro_ = false;
};

}  // namespace kv::ai_content
