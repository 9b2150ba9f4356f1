// One api_post_json round trip to a loopback fake of the service, against a
// bare libcurl easy POST of the same body to the same server (one reused
// handle, so both keep their connection alive).
#include <curl/curl.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "auth/api_client.h"
#include "base/random.h"
#include "bench_ratio.h"
#include "http/http_client.h"
#include "runtime/runtime.h"

namespace {

// A loopback server that answers at once, with Nagle off so that neither side
// waits on delayed acknowledgements (a round trip is then a few tens of µs).
struct LoopbackServer {
  httplib::Server http;
  std::thread thread;
  std::string prefix = "/b-" + kv::random::alphanumeric(12);
  int port = 0;
  LoopbackServer() {
    http.set_tcp_nodelay(true);
    http.Post(prefix + "/v1/analytics/events", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":"000000","message":"ok"})", "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~LoopbackServer() {
    http.stop();
    thread.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + prefix; }
  std::string url(const std::string& path) const { return base_url() + path; }
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

nlohmann::ordered_json body() {
  nlohmann::ordered_json b;
  b["installId"] = "0195f3a2-5c1e-7b3d-9a2f-3c4d5e6f7a8b";
  b["events"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 10; ++i)
    b["events"].push_back({{"name", "app_open"}, {"props", {{"logged_in", false}}}});
  return b;
}

constexpr int kBatch = 20;  // requests per measured iteration, for every case

// The calls run where the product makes them: in a task on the runtime.
kv::Task<bool> post_batch(const kv::auth::ApiClient& client, const nlohmann::ordered_json& b) {
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await kv::auth::api_post_json<nlohmann::json>(client, "/v1/analytics/events", b);
    if (!r) co_return false;
  }
  co_return true;
}

void BM_ApiPostJson(benchmark::State& state) {
  kv::Runtime rt(kv::RuntimeOptions{2, 2});
  auto client = kv::auth::new_analytics_http_client(server().base_url());
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const auto b = body();
  for (auto _ : state)
    if (!rt.block_on(post_batch(*client, b))) state.SkipWithError("request failed");
}
BENCHMARK(BM_ApiPostJson)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The shared driver alone, waited on from this thread.
void BM_DriverSendBlocking(benchmark::State& state) {
  kv::http::Client client({.user_agent = "kestrovale/0.5.1"});
  const std::string text = body().dump();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) {
      kv::http::Request r;
      r.method = "POST";
      r.url = server().url("/v1/analytics/events");
      r.headers = {{"Content-Type", "application/json"}};
      r.body = text;
      auto out = client.send_blocking(std::move(r));
      if (!out) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_DriverSendBlocking)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void BM_ReferenceCurlEasyPost(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  const std::string url = server().url("/v1/analytics/events");
  const std::string text = body().dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "kestrovale/0.5.1");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) {
      std::string out;
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
      nlohmann::json parsed = nlohmann::json::parse(out);
      benchmark::DoNotOptimize(parsed);
    }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_ReferenceCurlEasyPost)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return kv::bench::run_with_ratios(argc, argv,
                                    {{"BM_ApiPostJson/min_time:2.000/real_time",
                                      "BM_ReferenceCurlEasyPost/min_time:2.000/real_time"}});
}
