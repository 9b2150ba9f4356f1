// The usage-event queue: recording an event with analytics on (the worker
// draining to a loopback collector) and off, against one Info line written to
// the log file by the logger in the same run; and one batch of 50 events
// through the analytics client against a bare libcurl POST of the same bytes
// to the same collector.
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "analytics/events.h"
#include "analytics/queue.h"
#include "auth/api_client.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/random.h"
#include "bench_ratio.h"
#include "http/http_client.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "/v1/analytics/events";

// A collector that answers at once, Nagle off on its side.
struct Collector {
  httplib::Server http;
  std::thread thread;
  std::string prefix = "/b-" + kv::random::alphanumeric(12);
  int port = 0;
  Collector() {
    http.set_tcp_nodelay(true);
    http.Post(prefix + kPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":"000000","message":"ok"})", "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~Collector() {
    http.stop();
    thread.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + prefix; }
};

Collector& collector() {
  static Collector c;
  return c;
}

nlohmann::json props() { return {{"format", "docx"}}; }

enum class Call { WithProps, Bare, Catalogue };

void enqueue_loop(benchmark::State& state, bool enabled, Call call = Call::WithProps) {
  kv::Runtime rt(kv::RuntimeOptions{.workers = 2, .blocking_threads = 2});
  kv::analytics::AnalyticsQueue queue;
  kv::analytics::AnalyticsQueueOptions o;
  o.install_id = "0195f3a2-5c1e-7b3d-9a2f-3c4d5e6f7a8b";
  o.app_version = "0.5.1";
  o.api_base_url = collector().base_url();
  o.enabled = enabled;
  queue.start(rt.executor(), std::move(o));
  if (call == Call::Bare) {
    // The call alone: a short name and null props cost the caller nothing to make.
    for (auto _ : state) queue.enqueue_analytics_event("app_open", nlohmann::json());
  } else if (call == Call::Catalogue) {
    // What the producers do: an event of the catalogue, its name and props
    // built only when analytics is on.
    double seconds = 1500;
    for (auto _ : state) {
      benchmark::DoNotOptimize(seconds);
      kv::analytics::track_analytics_event(queue, kv::analytics::RecordingStop{seconds});
    }
  } else {
    for (auto _ : state) queue.enqueue_analytics_event("result_export", props());
  }
  rt.shutdown();
  queue.stop();
}

void BM_EnqueueEnabled(benchmark::State& state) { enqueue_loop(state, true); }
BENCHMARK(BM_EnqueueEnabled);

void BM_EnqueueDisabled(benchmark::State& state) { enqueue_loop(state, false); }
BENCHMARK(BM_EnqueueDisabled);

void BM_EnqueueDisabledBareCall(benchmark::State& state) { enqueue_loop(state, false, Call::Bare); }
BENCHMARK(BM_EnqueueDisabledBareCall);

void BM_TrackEventEnabled(benchmark::State& state) { enqueue_loop(state, true, Call::Catalogue); }
BENCHMARK(BM_TrackEventEnabled);

void BM_TrackEventDisabled(benchmark::State& state) { enqueue_loop(state, false, Call::Catalogue); }
BENCHMARK(BM_TrackEventDisabled);

void BM_ReferenceInfoLineToLogFile(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "kv-bench-analytics-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  auto sink = std::make_shared<kv::log::LogOutputSink>(
      kv::log::LogOutputOptions{.dir = dir, .size_limit = 1ull << 40, .to_stdout = false});
  kv::log::set_max_level(kv::log::Level::Info);
  kv::log::set_sink(sink);
  int i = 0;
  for (auto _ : state) KV_INFO("kestrovale_lib::bench", "[bench][analytics] sample value={}", ++i);
  kv::log::set_sink(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReferenceInfoLineToLogFile);

// Fifty events as the worker sends them.
nlohmann::ordered_json batch_of_50() {
  kv::analytics::AnalyticsQueueOptions context;
  context.install_id = "0195f3a2-5c1e-7b3d-9a2f-3c4d5e6f7a8b";
  context.app_version = "0.5.1";
  std::vector<kv::analytics::QueuedEvent> events;
  for (int i = 0; i < 50; ++i)
    events.push_back({"result_export", "2026-12-16T02:05:09.25Z", props(), 0});
  return kv::analytics::analytics_batch(context, events);
}

kv::Task<bool> post(const kv::auth::ApiClient& client, nlohmann::ordered_json body) {
  auto r = co_await kv::auth::api_post_json_value(client, kPath, std::move(body));
  co_return r.ok();
}

void BM_BatchThroughAnalyticsClient(benchmark::State& state) {
  kv::Runtime rt(kv::RuntimeOptions{.workers = 2, .blocking_threads = 2});
  auto client = kv::auth::new_analytics_http_client(collector().base_url());
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const auto body = batch_of_50();
  for (auto _ : state)
    if (!rt.block_on(post(*client, body))) state.SkipWithError("request failed");
}
BENCHMARK(BM_BatchThroughAnalyticsClient)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The same batches sent one after another from one task on the runtime, as the
// worker sends them: no thread hand-off to and from the bench's thread per batch.
kv::Task<bool> post_all(const kv::auth::ApiClient& client, benchmark::State& state,
                        const nlohmann::ordered_json& body) {
  for (auto _ : state) {
    auto r = co_await kv::auth::api_post_json_value(client, kPath, body);
    if (!r.ok()) co_return false;
  }
  co_return true;
}

void BM_BatchThroughAnalyticsClientInOneTask(benchmark::State& state) {
  kv::Runtime rt(kv::RuntimeOptions{.workers = 2, .blocking_threads = 2});
  auto client = kv::auth::new_analytics_http_client(collector().base_url());
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const auto body = batch_of_50();
  if (!rt.block_on(post_all(*client, state, body))) state.SkipWithError("request failed");
}
BENCHMARK(BM_BatchThroughAnalyticsClientInOneTask)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The shared HTTP client alone with the bytes already written, waited for on
// the bench's thread: what the network thread costs without the API layer.
void BM_BatchThroughHttpClientAlone(benchmark::State& state) {
  kv::http::Client client;
  const std::string url = collector().base_url() + kPath;
  const std::string text = batch_of_50().dump();
  for (auto _ : state) {
    kv::http::Request r(url, "POST");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = text;
    auto out = client.send_blocking(std::move(r));
    if (!out || out->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BatchThroughHttpClientAlone)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void BM_ReferenceCurlPost(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  const std::string url = collector().base_url() + kPath;
  const std::string text = batch_of_50().dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "kestrovale/0.5.1");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  for (auto _ : state) {
    std::string out;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(out);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_ReferenceCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_EnqueueEnabled", "BM_ReferenceInfoLineToLogFile"},
       {"BM_EnqueueDisabled", "BM_ReferenceInfoLineToLogFile"},
       {"BM_TrackEventEnabled", "BM_ReferenceInfoLineToLogFile"},
       {"BM_TrackEventDisabled", "BM_ReferenceInfoLineToLogFile"},
       {"BM_BatchThroughAnalyticsClient/min_time:2.000/real_time",
        "BM_ReferenceCurlPost/min_time:2.000/real_time"},
       {"BM_BatchThroughAnalyticsClientInOneTask/min_time:2.000/real_time",
        "BM_ReferenceCurlPost/min_time:2.000/real_time"},
       {"BM_BatchThroughHttpClientAlone/min_time:2.000/real_time",
        "BM_ReferenceCurlPost/min_time:2.000/real_time"}});
}
