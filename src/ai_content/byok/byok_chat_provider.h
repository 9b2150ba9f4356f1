// A configured provider ready for chat requests: a copy of its settings, the
// chosen model and the key as read from the credential store. It puts the
// product's system prompt in front of every conversation and sends through
// stream_chat_completions. Owned by the generation or test that made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/byok/config.h"
#include "ai_content/chat_provider.h"

namespace kv::byok {

// Limits of one chat call that the protocol leaves to us.
struct ChatCallLimits {
  // No byte for this long ends the call with Timeout: nothing else could end
  // a generation stuck on a silent connection.
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  // The whole call, from the request to the last byte; 0: none. A provider
  // that keeps the connection alive with a comment now and then never trips
  // the idle limit; this ends such a call with Timeout, so its run ends and
  // the transcript can be generated again. A quarter of an hour lets a slow
  // provider write a long section (some 9,000 tokens at 10 a second).
  std::chrono::milliseconds total{std::chrono::minutes(15)};
  // One event of the stream, and the collected answer (or a whole reply
  // body), at most: Protocol.
  std::size_t max_event_bytes = std::size_t{64} << 20;
  std::size_t max_answer_bytes = std::size_t{64} << 20;
};

// The system prompt of every generation round: two paragraphs, each ending
// with CRLF, an empty line between them.
extern const std::string_view kByokSystemPrompt;

class ByokChatProvider final : public ai_content::ChatProvider {
 public:
  ByokChatProvider(ProviderConfig provider, std::string model_id, std::string model_name,
                   std::string api_key, ChatCallLimits limits = {});

  const ProviderConfig& provider() const { return provider_; }
  const std::string& model_id() const { return model_id_; }
  const std::string& model_name() const { return model_name_; }
  // Exactly as stored (not trimmed).
  const std::string& api_key() const { return api_key_; }
  const ChatCallLimits& limits() const { return limits_; }

  // provider_fingerprint: {"config":{...},"url":"<api_base_url>"}, compact.
  std::string fingerprint() const override;
  // Ignores `purpose`.
  Task<Result<ai_content::ChatOutput>> stream_chat(std::vector<ChatMessage> messages,
                                                   std::uint8_t purpose,
                                                   const ai_content::ChatSink& sink) override;

 private:
  ProviderConfig provider_;
  std::string model_id_;
  std::string model_name_;
  std::string api_key_;
  ChatCallLimits limits_;
};

// The fingerprint of a provider's request settings: the compact JSON text of
// {"config": its ProviderRequestConfig with all three keys, "url": its stored
// api_base_url}. The model, the name, the id and the key are not part of it.
std::string provider_fingerprint(const ProviderConfig& provider);

}  // namespace kv::byok
