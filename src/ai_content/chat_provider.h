// The chat backend of every AI round: a round hands over its conversation, a
// purpose number and a sink; the provider streams the answer, passes each
// piece of answer text and of reasoning text to the sink as it arrives, and
// returns the whole answer, or fails with a CodedError.
//
//   std::unique_ptr<ChatProvider> provider = ...;          // one per generation run
//   std::string fp = provider->fingerprint();              // reuse check of finished rounds
//   ChatSink sink = [&](const ChatDelta& d) { live.append(d.kind, d.text); };
//   auto out = co_await provider->stream_chat(messages, 1, sink);
//
// stream_chat is never called twice at once on one provider. The sink is
// borrowed for the call and called once per piece, in arrival order, never
// concurrently with itself, on a thread of the provider's choosing (the
// configured providers call it from their HTTP client's network thread, with
// reading paused while it runs): keep it short and never block in it. When
// the caller drops the call, the request is abandoned and nothing more
// reaches the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_content/byok/config.h"
#include "base/error.h"
#include "base/result.h"
#include "runtime/task.h"

namespace kv::ai_content {

enum class DeltaKind : std::uint8_t { Thinking = 0, Text = 1 };

// One streamed piece; `text` is borrowed for the call and never empty.
struct ChatDelta {
  DeltaKind kind = DeltaKind::Text;
  std::string_view text;
};

using ChatSink = std::function<void(const ChatDelta&)>;

// A finished answer.
struct ChatOutput {
  std::string text;                               // every Text piece joined in order, unchanged
  std::string model;                              // as the backend reported it
  std::optional<std::string> byok_provider_id;    // none for the vendor's service
  std::optional<std::string> byok_provider_name;  // none for the vendor's service
};

// A ModelSelection after its check: the vendor's service (pro: "deepseek-pro",
// else "deepseek-flash") or a configured provider and one of its models.
struct OfficialSelection {
  bool pro = false;
};
struct ByokSelection {
  std::string provider_id;
  std::string model_id;
};
using ResolvedSelection = std::variant<OfficialSelection, ByokSelection>;

class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  // Identifies the request settings; equal fingerprints mean finished rounds
  // may be reused.
  virtual std::string fingerprint() const = 0;
  // `purpose`: 1 or 2, chosen by the caller per round (only the vendor's
  // service reads it). `sink` must outlive the awaited call.
  virtual Task<Result<ChatOutput>> stream_chat(std::vector<ChatMessage> messages,
                                               std::uint8_t purpose, const ChatSink& sink) = 0;
};

}  // namespace kv::ai_content
