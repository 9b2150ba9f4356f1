// A bounded fuzz run of POST /mcp over loopback, from a fixed seed: malformed,
// deeply nested, huge and non-UTF-8 bodies, random JSON-RPC members and tool
// arguments, odd content types. Every answer must be one the endpoint gives,
// no log record may grow with the input, and at the end the server is up and
// answers as before. Under the sanitizer build any memory or undefined-behaviour
// fault in the reading, the checks or the tools is a report.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "mcp/server.h"
#include "mcp_test_support.h"

namespace kv::mcp::testing {
namespace {

// The count is tied to the checks at the end: bodies 99, 199, 299 and 399 are the huge ones. Below
// 300 requests the one body over the size limit is never sent, and the 413 count stays at zero.
constexpr int kFuzzRequests = 400;
// All choices come from one stream of draws, so adding, removing or reordering a draw changes the
// bodies after it and may shift the counts checked at the end.
constexpr std::uint64_t kFuzzSeed = 0x4D4350;  // fixed: a failure replays

// Builds bodies from small parts up: value() calls itself, request() joins value() and key(),
// mutate() damages a finished request, and body() picks among the kinds. The text is joined by
// hand, so it can hold things that are not JSON at all.
class BodyFuzzer {
 public:
  explicit BodyFuzzer(std::uint64_t seed) : rng_(seed) {}

  // Draws from 0 to n - 1, both ends included. n must be at least 1: with 0 the subtraction wraps
  // and the result may be any size_t, far outside whatever it indexes.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool one_in(std::size_t n) { return below(n) == 0; }

  // Bytes that are often not UTF-8: stray continuation bytes, overlong forms,
  // encoded surrogates, bytes that never occur, NUL.
  std::string odd_text() {
    // The NUL piece needs its explicit length, since a view of the bare literal would be empty.
    // The surrogate pieces with a doubled backslash are plain ASCII: the fault lies in the JSON
    // escape, not in the bytes.
    static const std::string_view pieces[] = {"\xff",
                                              "\xfe\xff",
                                              "\xc0\xaf",
                                              "\xe0\x80\xaf",
                                              "\xed\xa0\x80",
                                              "\xf4\x90\x80\x80",
                                              "\x80",
                                              "\xc3",
                                              std::string_view("\0", 1),
                                              "\\ud800",
                                              "\\udfff\\ud800",
                                              "\\u0000",
                                              "\xe6\x96\x87",
                                              "\"",
                                              "\\",
                                              "\\x"};
    std::string s;
    const std::size_t n = below(6);
    for (std::size_t i = 0; i < n; ++i) {
      s += pieces[below(std::size(pieces))];
      s += static_cast<char>('a' + below(26));
    }
    return s;
  }

  // Valid string contents: letters, escapes, a CJK character, a path.
  std::string plain_text() {
    static const std::string_view pieces[] = {"a",       "Z9",           " ",         "\\n",
                                              "\\u6587", "\xe6\x96\x87", "/no/such/", "auto",
                                              "zh",      "2.0",          ".srt",      "\\\""};
    std::string s;
    for (std::size_t i = 0, n = below(8); i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  // A JSON text, valid or not, whose strings may hold raw odd bytes.
  std::string value(int depth) {
    // At depth 0 just the five scalar cases can be drawn, which ends the recursion. Above that, 5
    // gives an array and both 6 and 7 an object, so objects come twice as often.
    switch (depth <= 0 ? below(5) : below(8)) {
      case 0:
        // The shift of 0 to 59 bits spreads the magnitudes: unshifted the number fills 64 bits,
        // while at 59 it lies between -16 and 15.
        return std::to_string(static_cast<long long>(rng_()) >> below(60));
      case 1:
        return one_in(2) ? "true" : "null";
      case 2:
        return "\"" + (one_in(8) ? odd_text() : plain_text()) + "\"";
      case 3:
        return one_in(4) ? "1e-400" : "-0.5e3";
      case 4:
        return "\"/no/such/dir/" + std::to_string(below(1000)) + ".wav\"";
      case 5: {
        std::string a = "[";
        for (std::size_t i = 0, n = below(4); i < n; ++i) a += (i ? "," : "") + value(depth - 1);
        return a + "]";
      }
      default: {
        std::string o = "{";
        for (std::size_t i = 0, n = below(4); i < n; ++i)
          o += (i ? ",\"" : "\"") + key() + "\":" + value(depth - 1);
        return o + "}";
      }
    }
  }

  std::string key() {
    static const char* const keys[] = {
        "task_id",         "file_paths", "wait_seconds",
        "output_path",     "query",      "limit",
        "offset",          "language",   "speaker_diarization_enabled",
        "protocolVersion", "cursor"};
    return one_in(30) ? odd_text() : keys[below(std::size(keys))];
  }

  // A JSON-RPC request with random members, often well formed.
  std::string request() {
    static const char* const methods[] = {
        "ping",       "initialize", "tools/list",     "tools/call",
        "tools/call", "tools/call", "resources/list", ""};
    static const char* const tools[] = {"transcribe_files",     "get_transcript",
                                        "save_transcript",      "list_transcripts",
                                        "cancel_transcription", "Ping"};
    std::string r = "{";
    r += one_in(8) ? "\"jsonrpc\":" + value(1) : "\"jsonrpc\":\"2.0\"";
    // One request in six has no id, and a random id may come out as null; the endpoint treats both
    // as notifications.
    if (!one_in(6)) r += ",\"id\":" + (one_in(3) ? value(1) : std::to_string(below(100)));
    r += one_in(10) ? ",\"method\":" + value(1)
                    : std::string(",\"method\":\"") + methods[below(std::size(methods))] + "\"";
    if (!one_in(8)) {
      std::string args = one_in(6) ? value(2) : "{";
      // A lone brace marks arguments still to be filled in. value(2) cannot return it, because
      // even an empty object comes back with its closing brace.
      if (args == "{") {
        for (std::size_t i = 0, n = below(4); i < n; ++i)
          args += (i ? ",\"" : "\"") + key() + "\":" + value(2);
        args += "}";
      }
      r += std::string(",\"params\":{\"name\":\"") + tools[below(std::size(tools))] +
           "\",\"arguments\":" + args + "}";
    }
    return r + "}";
  }

  // Cuts, repeats, flips or inserts bytes.
  std::string mutate(std::string s) {
    // One to four changes, ending early once a cut at position 0 has emptied the text, because
    // below(0) has no valid range. As at is less than the size, substr and the index stay in
    // bounds.
    for (std::size_t k = 0, n = 1 + below(4); k < n && !s.empty(); ++k) {
      const std::size_t at = below(s.size());
      switch (below(4)) {
        case 0:
          s.resize(at);
          break;
        case 1:
          s.insert(at, s.substr(at, below(16)));
          break;
        case 2:
          s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
          break;
        default:
          s.insert(at, odd_text());
          break;
      }
    }
    return s;
  }

  // Adds the levels in a loop, so 100'000 of them cost no stack here. Even as objects they take
  // six bytes a level, about 600 kB in all, so such a body tests the depth limit and not the size
  // limit.
  std::string nested(std::size_t depth) {
    const bool arrays = one_in(2);
    std::string open = arrays ? "[" : "{\"a\":", close = arrays ? "]" : "}";
    std::string s;
    s.reserve(depth * (open.size() + 1));
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    if (!one_in(4))  // sometimes left unclosed
      for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  }

  // Each kind once in every four huge bodies.
  std::string huge(int kind) {
    // Kind 0 has at most 2,000,001 bytes and kind 1 has 400,001, both under the 2 MiB limit; kind
    // 2 is 1 to 1000 bytes over it. The last is a well-formed call with a million-byte task_id,
    // where a log line that copied its input would grow.
    switch (kind % 4) {
      case 0:
        return "\"" + std::string(1'500'000 + below(500'000), 'A') + "\"";
      case 1: {
        std::string a = "[";
        for (int i = 0; i < 200'000; ++i) a += i ? ",1" : "1";
        return a + "]";
      }
      case 2:
        return std::string(kMaxBodyBytes + 1 + below(1000), '7');
      default: {
        std::string id(1'000'000, 'C');
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_transcript","arguments":{"task_id":")" +
               id + R"(","wait_seconds":0}}})";
      }
    }
  }

  std::string body(int i) {
    if (i % 100 == 99) return huge(i / 100);  // a few only: they cost the most
    // Half the draws, 3 to 5, give an undamaged request; the floors on 200 answers and tool
    // results at the end depend on that share.
    switch (below(6)) {
      case 0: {
        std::string b(below(300), '\0');
        for (char& c : b) c = static_cast<char>(below(256));
        return b;
      }
      case 1: {
        // 128 levels is the deepest nesting the endpoint reads, so 127 to 129 straddle the limit
        // and the others go far past it.
        static const std::size_t depths[] = {127, 128, 129, 1000, 100'000};
        return nested(depths[below(std::size(depths))]);
      }
      case 2:
        return mutate(request());
      default:
        return request();
    }
  }

  std::string content_type() {
    // The empty entry stands for no header at all, as the test adds none for it.
    static const char* const types[] = {"application/json",       "application/json; charset=utf-8",
                                        "application/vnd.x+json", "text/plain",
                                        "application/json\xff",   ""};
    return one_in(6) ? types[below(std::size(types))] : "application/json";
  }

 private:
  std::mt19937_64 rng_;
};

// The answer is one of those the endpoint gives; a text naming what is wrong, or "".
std::string check_answer(const http::Response& r) {
  switch (r.status) {
    case 200: {
      const json reply = json::parse(r.body, nullptr, false);
      if (reply.is_discarded() || !reply.is_object()) return "200 without a JSON object";
      if (!reply.contains("jsonrpc") || reply["jsonrpc"] != "2.0" || !reply.contains("id"))
        return "not JSON-RPC 2.0";
      // Equal answers mean both members or neither; JSON-RPC allows exactly one.
      if (reply.contains("result") == reply.contains("error")) return "not one of result and error";
      if (reply.contains("error") &&
          !(reply["error"].is_object() && reply["error"]["code"].is_number_integer()))
        return "an error without a code";
      return "";
    }
    case 202:
      return r.body.empty() ? "" : "202 with a body";
    case 400:
      return r.body.rfind("Failed to parse the request body as JSON: ", 0) == 0 ||
                     r.body.rfind("Failed to buffer the request body: ", 0) == 0
                 ? ""
                 : "an unexpected 400 body";
    case 413:
      return r.body == "Failed to buffer the request body: length limit exceeded" ? "" : "413 body";
    case 415:
      return r.body == "Expected request with `Content-Type: application/json`" ? "" : "415 body";
    // 403 falls here too: the run sets no Origin or Host, so a refusal on those grounds would be
    // unexpected.
    default:
      return "status " + std::to_string(r.status);
  }
}

using EndpointFuzz = McpServerTest;

TEST_F(EndpointFuzz, BoundedRunLeavesTheServerUpAndTheLogBounded) {
  BodyFuzzer fuzz(kFuzzSeed);
  kv::log::ScopedCapture logs;
  // Indexed by status code. The ASSERT below runs before the count and lets through just the five
  // codes check_answer accepts, which keeps the index in range.
  std::size_t by_status[600] = {};
  std::size_t tool_results = 0;
  for (int i = 0; i < kFuzzRequests; ++i) {
    const std::string body = fuzz.body(i);
    const std::string type = fuzz.content_type();
    http::Headers headers;
    if (!type.empty()) headers.push_back({"Content-Type", type});
    auto reply = send("POST", "/mcp", body, std::move(headers));
    const std::string wrong = check_answer(reply);
    ASSERT_EQ(wrong, "") << "request " << i << " (" << body.size() << " bytes) got " << reply.status
                         << ": " << reply.body.substr(0, 300);
    ++by_status[reply.status];
    if (reply.status == 200 && reply.body.find(R"("result":{"content":[)") != std::string::npos)
      ++tool_results;
  }
  // The run reached past the body reading into the JSON-RPC handling and the tools.
  EXPECT_GT(by_status[200], static_cast<std::size_t>(kFuzzRequests / 3));
  EXPECT_GT(tool_results, static_cast<std::size_t>(kFuzzRequests / 20));
  for (int status : {202, 400, 413, 415}) EXPECT_GT(by_status[status], 0u) << status;

  for (const auto& r : logs->records())
    EXPECT_LE(r.message.size(), kv::log::kMessageLimit + 32) << r.message.substr(0, 200);

  // Still up and answering as before.
  auto health = send("GET", "/health", std::nullopt, {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // The id comes first here, unlike in the raw reply, because rpc() returns parsed JSON and dump()
  // writes the keys sorted.
  EXPECT_EQ(rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(run(t.core->mcp_manager().mcp_server_info()).running);
  // Anything above zero would mean a call that was answered but is still counted as running.
  EXPECT_EQ(t.core->mcp_manager().tool_calls_in_progress(), 0u);
}

}  // namespace
}  // namespace kv::mcp::testing
