/*
 * Sends one conversation to the vendor's chat service and turns the streamed reply into a
 * ChatOutput or a CodedError. The request needs a valid access token first; then each chunk goes
 * through the event stream parser to a reader, which passes pieces to the sink and collects the
 * answer. The reader ends the request by storing an outcome and returning false, which stops the
 * parser. Success comes only from an acceptable "done" event: text already sent to the sink does
 * not count if the stream breaks before it.
 */
#include "ai_content/official_client/official_client.h"

#include <optional>

#include "ai_content/ai_content_error.h"
#include "ai_content/byok/config_json.h"
#include "ai_content/event_stream/event_stream_parser.h"
#include "auth/api_envelope.h"
#include "auth/auth_error.h"
#include "base/bounded_json.h"
#include "base/unicode_text.h"

namespace kv::ai_content {

namespace {

CodedError coded(AiContentError e) { return to_coded_error(e); }

// The one string member `key` of an event's JSON object; none when the data
// is not such an object.
std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
  // A discarded value from a failed parse is no object either, so bad JSON and a missing member
  // reach the callers as the same empty result.
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  // A null or a number counts as missing, but an empty string is a value, and callers treat it as
  // one.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What a "done" event says, as read; on_done decides whether it is acceptable.
struct DoneEvent {
  std::string record_id;
  std::string model;
};

std::optional<DoneEvent> read_done(const nlohmann::json& doc) {
  auto record_id = string_member(doc, "recordId");
  auto model = string_member(doc, "model");
  if (!record_id || !model) return std::nullopt;
  return DoneEvent{std::move(*record_id), std::move(*model)};
}

// Reads one request's events, keeping the answer text.
class OfficialStreamReader {
 public:
  // Keeps references only, so the record id and the sink must outlive the reader.
  OfficialStreamReader(const std::string& record_id, const ChatSink& sink)
      : record_id_(record_id), sink_(sink) {}

  // Handles one event; false when the request ended (outcome() holds it).
  bool on_event(const sse::Event& e) {
    // Type names are compared exactly, and the handler's result goes straight back to the parser:
    // true reads on, false stops it.
    if (e.type == "delta") return on_delta(e.data);
    if (e.type == "thinking") return on_thinking(e.data);
    if (e.type == "error") return on_error(e.data);
    if (e.type == "done") return on_done(e.data);
    return true;  // other and unnamed events are skipped
  }

  std::optional<Result<ChatOutput>>& outcome() { return outcome_; }

 private:
  // Stores the result and returns the false that stops the parser, so a handler can finish in one
  // statement. An outcome is therefore present exactly when a handler has returned false.
  bool end(Result<ChatOutput> r) {
    outcome_ = std::move(r);
    return false;
  }
  // Unreadable or nested too deep: a value no event reader accepts.
  static nlohmann::json parse(std::string_view data) {
    auto doc = parse_json_bounded(data);
    return doc ? std::move(*doc) : nlohmann::json(nlohmann::json::value_t::discarded);
  }

  bool on_delta(std::string_view data) {
    auto text = string_member(parse(data), "text");
    if (!text) return end(coded(AiContentError::InvalidOutput));
    // Compares with the room left instead of adding sizes, which could overflow; answer_ never
    // passes the limit, so the subtraction cannot wrap. With 10 bytes left, a piece of 10 is kept
    // and one of 11 ends the request before the sink sees it.
    if (text->size() > kOfficialAnswerLimit - answer_.size())
      return end(coded(AiContentError::InvalidOutput));
    answer_ += *text;
    // An empty piece is legal but not forwarded, because a ChatDelta's text is promised to be
    // non-empty. The view points into the local text and is good only during the call.
    if (!text->empty()) sink_({DeltaKind::Text, *text});
    return true;
  }
  bool on_thinking(std::string_view data) {
    auto text = string_member(parse(data), "text");
    if (!text) return end(coded(AiContentError::InvalidOutput));
    // Reasoning is passed on but not kept, so it neither appears in ChatOutput nor counts towards
    // the answer limit.
    if (!text->empty()) sink_({DeltaKind::Thinking, *text});
    return true;
  }
  bool on_error(std::string_view data) {
    // An error sent within the stream gets the same mapping as a refused request; an envelope that
    // cannot be read becomes OfficialFailed.
    auto error = auth::parse_error_envelope(data);
    if (!error) return end(coded(AiContentError::OfficialFailed));
    return end(official_error_from_api(*error));
  }
  bool on_done(std::string_view data) {
    auto done = read_done(parse(data));
    // The answer must belong to this request and hold more than white space. The model name may
    // have up to 128 bytes, so 129 is refused. Trimming serves only these tests: both texts are
    // returned untrimmed.
    if (!done || done->record_id != record_id_ || trim_unicode_white_space(answer_).empty() ||
        trim_unicode_white_space(done->model).empty() || done->model.size() > 128)
      return end(coded(AiContentError::InvalidOutput));
    // The two empty provider fields mark the answer as coming from the vendor's service. answer_
    // is moved out, which is fine because the false from end() lets no further event in.
    return end(ChatOutput{std::move(answer_), std::move(done->model), std::nullopt, std::nullopt});
  }

  const std::string& record_id_;
  const ChatSink& sink_;
  std::string answer_;
  // Empty while the request is still going.
  std::optional<Result<ChatOutput>> outcome_;
};

}  // namespace

std::string_view official_reasoning_effort(std::uint8_t purpose) {
  if (purpose == 0) return "high";
  if (purpose == 1) return "low";
  // Every other number ends here, so purpose 2 asks for "none".
  return "none";
}

nlohmann::ordered_json official_request_body(std::string_view record_id, bool pro,
                                             std::uint8_t purpose,
                                             const std::vector<ChatMessage>& messages) {
  // Starts as an explicit array, so an empty conversation is sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ChatMessage& m : messages) list.push_back(byok::to_json(m));
  // An ordered_json keeps insertion order, so the keys go out in the order they are set here.
  nlohmann::ordered_json body;
  body["messages"] = std::move(list);
  body["model"] = pro ? "deepseek-pro" : "deepseek-flash";
  body["reasoningEffort"] = official_reasoning_effort(purpose);
  body["recordId"] = record_id;
  return body;
}

CodedError official_error_from_api(const auth::ApiError& error) {
  using K = auth::ApiError::Kind;
  // Replaced by the login error, so the user is asked to sign in instead of being told that the
  // generation failed.
  if (error.kind() == K::Unauthorized) return auth::AuthError::login_required().to_coded();
  // Past this line the error carries a server code, which the table needs.
  if (error.kind() != K::Server) return coded(AiContentError::OfficialFailed);
  struct Entry {
    std::string_view code;
    AiContentError error;
  };
  // Codes are compared as whole strings: "200805" gives OfficialBusy, while the unlisted "200802"
  // falls through to OfficialFailed.
  static constexpr Entry kTable[] = {
      {"200800", AiContentError::OfficialUnavailable},
      {"200803", AiContentError::EmptySource},
      {"200804", AiContentError::InputTooLong},
      {"200805", AiContentError::OfficialBusy},
      {"200806", AiContentError::OfficialFailed},
      {"200807", AiContentError::InvalidOutput},
      {"200809", AiContentError::OfficialModelUnavailable},
      {"200810", AiContentError::OutputTruncated},
      {"200811", AiContentError::OfficialConcurrencyLimit},
  };
  for (const Entry& e : kTable)
    if (error.server_code() == e.code) return coded(e.error);
  // This code keeps the API error's own coded form instead of becoming an AiContentError.
  if (error.server_code() == "100000") return error.to_coded();
  return coded(AiContentError::OfficialFailed);
}

Result<std::shared_ptr<OfficialChatClient>, auth::ApiError> OfficialChatClient::create(
    auth::AuthModuleState account, std::string_view api_base_url, auth::ApiClientOptions options) {
  // The HTTP client is built here once and shared by later requests; if that fails, the caller
  // gets the error and no chat client exists.
  auto client = auth::new_api_http_client(api_base_url, kOfficialEnvelopeLimit, options);
  if (!client) return std::move(client).error();
  return std::make_shared<OfficialChatClient>(std::move(account), std::move(*client));
}

Task<Result<ChatOutput>> OfficialChatClient::official_stream_chat(std::string record_id, bool pro,
                                                                  std::uint8_t purpose,
                                                                  std::vector<ChatMessage> messages,
                                                                  const ChatSink& sink) const {
  // Without a token nothing is posted, and the token's own error is returned unmapped.
  auto token = co_await auth::get_valid_access_token(account_);
  if (!token) co_return token.error().to_coded();
  nlohmann::ordered_json body = official_request_body(record_id, pro, purpose, messages);
  // The body has its own copy of the conversation, so the texts need not stay in memory twice
  // while the answer streams.
  messages.clear();
  auto reply = co_await auth::api_post_event_stream(
      client_, std::string(kOfficialChatPath), token->token_type, token->token, std::move(body));
  if (!reply) {
    // Gets the token this request was sent with, since the account may hold a newer one by now.
    auth::clear_token_if_current(account_, token->token, reply.error());
    co_return official_error_from_api(reply.error());
  }

  // Both live across chunks because an event may be split. If one chunk ends after the line data:
  // {"text":"Hi"} of a delta event and the next brings the blank line, the first feed dispatches
  // nothing and the second sends "Hi" to the sink.
  sse::EventStreamParser parser;
  OfficialStreamReader reader(record_id, sink);
  for (;;) {
    auto chunk = co_await reply->next_chunk();
    // A broken connection, or the end of the stream before "done".
    if (!chunk || chunk->empty()) co_return coded(AiContentError::OfficialFailed);
    const sse::FeedStatus status =
        parser.feed(*chunk, [&](const sse::Event& e) { return reader.on_event(e); });
    // Looked at before the status, because a stop by the reader always leaves an outcome. What
    // remains is a parser failure, such as bytes that are not UTF-8, or More, which reads the next
    // chunk.
    if (reader.outcome()) co_return std::move(*reader.outcome());
    if (status == sse::FeedStatus::Failed) co_return coded(AiContentError::OfficialFailed);
  }
}

Task<Result<ChatOutput>> OfficialChatProvider::stream_chat(std::vector<ChatMessage> messages,
                                                           std::uint8_t purpose,
                                                           const ChatSink& sink) {
  // Each round of this provider uses the same record id and model choice; only the purpose and the
  // messages vary. Awaiting here keeps the borrowed sink in use only within the caller's own
  // await.
  co_return co_await client_->official_stream_chat(record_id_, pro_, purpose, std::move(messages),
                                                   sink);
}

}  // namespace kv::ai_content
