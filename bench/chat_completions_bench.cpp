// The chat-completions client on the loopback: 64 MiB of content-delta events
// from the fake provider read (a) by a bare libcurl request, (b) by the same
// request with our event-stream framing, (c) through stream_chat_completions
// with a sink that does nothing; and the time to the first delta against a
// bare libcurl request's first body byte (median of 200 fresh requests).
// Goals: (b) within 1.5x of (a); (c) at least 500,000 events/s; first delta
// at most 1 ms after the bare first byte.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai_content/byok/chat_completions.h"
#include "ai_content/event_stream/event_stream_parser.h"
#include "runtime/runtime.h"
#include "support/fake_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kv::testing::FakeHttpServer;
using kv::testing::Reply;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's order stays, and takes the element at size/2. Five runs give
// the third smallest; 200 give the 101st smallest, with no averaging of the two middle values. The
// input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Stream {
  std::string body;
  // Counts the content events alone; the closing [DONE] event is not included.
  std::size_t events = 0;
};

// Events like a provider sends them: a short piece of text each.
Stream make_stream(std::size_t bytes) {
  static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ",
                                "整理", "会议",   "纪要",   ", ",   "lazy ",  "dog. "};
  Stream s;
  // The loop passes the target by less than one event of about 155 bytes, and the [DONE] line adds
  // 14, so 256 spare bytes keep the string from growing again.
  s.body.reserve(bytes + 256);
  std::size_t i = 0;
  while (s.body.size() < bytes) {
    nlohmann::json e = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"model", "fake-model"},
        {"choices",
         {{{"index", 0}, {"delta", {{"content", words[i++ % 12]}}}, {"finish_reason", nullptr}}}}};
    s.body += "data: " + e.dump() + "\n\n";
    ++s.events;
  }
  s.body += "data: [DONE]\n\n";
  return s;
}

// State of one bare request, handed to on_bare_write as its user pointer. With parser null the
// bytes are only counted; with a parser set they are framed as well. Use a new one for each
// request, because bytes == 0 is what marks the first chunk.
struct BareRead {
  std::size_t bytes = 0;
  kv::sse::EventStreamParser* parser = nullptr;
  std::size_t events = 0;
  Clock::time_point first_byte{};
  bool stop_at_first = false;
};

// libcurl's write callback, called once per received chunk. The unnamed parameter is the element
// size, which libcurl fixes at 1, so n is already the length in bytes.
std::size_t on_bare_write(char* data, std::size_t, std::size_t n, void* user) {
  auto* r = static_cast<BareRead*>(user);
  // Must come before the count is raised, or the first chunk would not be recognised.
  if (r->bytes == 0) r->first_byte = Clock::now();
  r->bytes += n;
  // Returning fewer bytes than were offered makes libcurl abort the transfer, so the request ends
  // as soon as the first byte has been timed.
  if (r->stop_at_first) return 0;
  if (r->parser) {
    r->parser->feed(std::string_view(data, n), [r](const kv::sse::Event&) {
      ++r->events;
      return true;
    });
  }
  return n;
}

// One POST like the client's, on a fresh connection.
void bare_request(const std::string& url, const std::string& key, const std::string& body,
                  BareRead& read) {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A header name with no value makes libcurl leave that header out, so the request cannot pause
  // for a "100 Continue" answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // Turns the request into a POST. libcurl keeps the pointer and does not copy the text, so body
  // must live until the transfer is over.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_bare_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &read);
  // Blocks until the transfer ends, with on_bare_write running on this same thread. With
  // stop_at_first set it returns a write error, which is the expected end there.
  curl_easy_perform(e);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}

kv::byok::ByokChatProvider provider_for(const std::string& base, const std::string& key) {
  kv::byok::ProviderConfig p;
  p.id = "bench";
  p.name = "Bench";
  p.api_base_url = base;
  p.models = {{"fake-model", "fake-model"}};
  kv::byok::ChatCallLimits limits;
  // 256 << 20 is 256 MiB, four times the 64 MiB stream, so the limit leaves room for the whole
  // answer.
  limits.max_answer_bytes = std::size_t{256} << 20;
  return kv::byok::ByokChatProvider(p, "fake-model", "fake-model", key, limits);
}

}  // namespace

int main() {
  // libcurl reads this variable, and "*" switches proxies off for every host, so a proxy set in
  // the environment cannot slip into the loopback timings. It is set before the server and the
  // runtime are created.
  setenv("no_proxy", "*", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kv::testing::FakeServerOptions options;
  options.token = kv::testing::FakeServerOptions::Token::Bearer;
  FakeHttpServer server(options);
  const Stream stream = make_stream(std::size_t{64} << 20);
  server.on("POST", "/v1/chat/completions", Reply::text(stream.body, "text/event-stream"));
  const std::string first_body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n";
  server.on("POST", "/first/v1/chat/completions", Reply::text(first_body, "text/event-stream"));
  // Both bases stop at /v1; the bare requests add /chat/completions themselves to reach the routes
  // registered above.
  const std::string base = server.origin() + "/v1";
  const std::string first_base = server.origin() + "/first/v1";
  const std::string key = server.token();
  const std::string request_body =
      R"({"messages":[{"content":"s","role":"system"},{"content":"x","role":"user"}],"model":"fake-model","stream":true})";
  std::printf("stream: %.1f MiB, %zu content events\n", stream.body.size() / 1048576.0,
              stream.events);

  kv::Runtime rt(kv::RuntimeOptions{.workers = 2});
  const int runs = 5;
  std::vector<double> bare_ms, framed_ms, client_ms;
  // The three variants take turns within each run, so a slow drift in the machine's load touches
  // all of them instead of just one.
  for (int run = 0; run < runs; ++run) {
    BareRead bare;
    auto t0 = Clock::now();
    bare_request(base + "/chat/completions", key, request_body, bare);
    bare_ms.push_back(ms_since(t0));

    // A new parser for each run, so no half-read event or earlier state carries over.
    kv::sse::EventStreamParser parser;
    BareRead framed;
    framed.parser = &parser;
    t0 = Clock::now();
    bare_request(base + "/chat/completions", key, request_body, framed);
    framed_ms.push_back(ms_since(t0));
    // The parser also reports the [DONE] event, hence one more than the content events. A
    // different number means that the framing lost or split something and the timing is not
    // comparable.
    if (framed.events != stream.events + 1) std::printf("framing saw %zu events\n", framed.events);

    // The provider, the sink and the messages are built before the clock starts. The messages are
    // moved into the call, so each run needs its own.
    const auto p = provider_for(base, key);
    const kv::ai_content::ChatSink sink = [](const kv::ai_content::ChatDelta&) {};
    std::vector<kv::ChatMessage> messages = {{kv::ChatRole::User, "x"}};
    t0 = Clock::now();
    auto r = rt.block_on(kv::byok::stream_chat_completions("s", std::move(messages), p, sink));
    client_ms.push_back(ms_since(t0));
    if (!r)
      std::printf("client failed: %s\n", std::string(kv::byok::byok_error_code(r.error())).c_str());
  }
  const double bare = median(bare_ms), framed = median(framed_ms), client = median(client_ms);
  std::printf("bare libcurl read        %8.1f ms  (median of %d)\n", bare, runs);
  std::printf("libcurl + event framing  %8.1f ms  ratio %.3f (goal <= 1.5)\n", framed,
              framed / bare);
  // client is in milliseconds, so it is divided by 1000 first: 400,000 events in 800 ms give
  // 500,000 events/s.
  std::printf("stream_chat_completions  %8.1f ms  %.0f events/s (goal >= 500000)\n", client,
              stream.events / (client / 1000.0));

  // Time to the first delta, against the first body byte of a bare request.
  const int firsts = 200;
  std::vector<double> bare_first, client_first;
  for (int i = 0; i < firsts; ++i) {
    BareRead one;
    one.stop_at_first = true;
    auto t0 = Clock::now();
    bare_request(first_base + "/chat/completions", key, request_body, one);
    // Measured up to the time stamped in the callback, not to the return of bare_request, so the
    // clean-up of the handle is left out while its set-up and the connect are counted.
    bare_first.push_back(std::chrono::duration<double, std::milli>(one.first_byte - t0).count());

    const auto p = provider_for(first_base, key);
    Clock::time_point first_delta{};
    const kv::ai_content::ChatSink sink = [&](const kv::ai_content::ChatDelta&) {
      // A default time point stands for "no delta yet", so later deltas do not overwrite the first
      // one's time.
      if (first_delta == Clock::time_point{}) first_delta = Clock::now();
    };
    std::vector<kv::ChatMessage> messages = {{kv::ChatRole::User, "x"}};
    t0 = Clock::now();
    auto r = rt.block_on(kv::byok::stream_chat_completions("s", std::move(messages), p, sink));
    if (!r) std::printf("first-delta call failed\n");
    client_first.push_back(std::chrono::duration<double, std::milli>(first_delta - t0).count());
  }
  const double bf = median(bare_first), cf = median(client_first);
  std::printf("first body byte, bare    %8.3f ms  (median of %d)\n", bf, firsts);
  std::printf("first delta, client      %8.3f ms  difference %+.3f ms (goal <= 1 ms)\n", cf,
              cf - bf);
  curl_global_cleanup();
  return 0;
}
