// The analytics queue: usage events recorded from any thread without waiting,
// kept in memory (nothing is written to disk) and posted in batches of at most
// 50 to the vendor's "/v1/analytics/events" by one worker task on the runtime.
//
//   auto queue = std::make_shared<AnalyticsQueue>();          // drops until started
//   queue->start(executor, {.install_id = id, .app_version = "0.5.1",
//                           .api_base_url = url, .enabled = true});
//   queue->enqueue_analytics_event("app_open", {{"logged_in", false}});
//   queue->apply_analytics_enabled(false);       // everything waiting is dropped
//   co_await queue->flush_analytics_on_exit();   // on the final exit, at most 2 s
//
// The worker flushes on an "app_open" event, on the 50th event since the last
// flush, every 300 s and on the final flush; one request at a time; a failed
// batch goes back in front for the next flush. Switching (on or off, also to
// the same value) starts a new generation: what was recorded before is dropped,
// and a request in flight is abandoned.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "auth/api_client.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace kv::analytics {

struct AnalyticsQueueOptions {
  std::string install_id;
  std::string app_version;
  std::string api_base_url;
  bool enabled = true;
  // How long after a flush the next one comes when nothing else triggers it.
  std::chrono::milliseconds flush_interval = std::chrono::minutes(5);
  // How long the final exit waits for the final flush.
  std::chrono::milliseconds exit_flush_limit = std::chrono::seconds(2);
  auth::ApiClientOptions client;  // the analytics profile's limits by default
};

// One recorded event; `generation` is the switch's when it was recorded.
struct QueuedEvent {
  std::string name;
  std::string occurred_at;  // RFC 3339 UTC, up to nine fraction digits
  nlohmann::json props;
  std::uint64_t generation = 0;
};

struct AnalyticsSwitch {
  std::uint64_t generation = 0;
  bool enabled = false;
};

// The request body of one batch: installId, channel, platform, appVersion and
// the events (name, occurredAt, props), compact, in that order.
nlohmann::ordered_json analytics_batch(const AnalyticsQueueOptions& context,
                                       const std::vector<QueuedEvent>& events);

class AnalyticsQueue final : public Analytics {
 public:
  AnalyticsQueue();
  ~AnalyticsQueue() override;

  // Starts the worker; a second call does nothing (the first start holds).
  void start(asio::any_io_executor executor, AnalyticsQueueOptions options);

  // Never waits, never fails; dropped when not started, switched off, or when
  // 50 events are already waiting for the worker.
  void enqueue_analytics_event(std::string name, nlohmann::json props) override;

  // Publishes a new switch value (a new generation) and wakes the worker.
  void apply_analytics_enabled(bool enabled);
  bool analytics_enabled() const override;

  // Asks the worker for its final flush and waits until it is done (or the
  // worker ended); at once when not started or a request is already waiting.
  Task<void> request_analytics_flush();
  // request_analytics_flush within the exit limit; past it, one warning.
  Task<void> flush_analytics_on_exit();

  // True until the worker has ended (tests wait for it).
  bool worker_running() const;
  // Flushes the worker has finished, whatever they sent (tests wait for it).
  std::uint64_t flushes_done() const;

  // Ends the queue for good; for the owner's shutdown, once the runtime the
  // worker runs on has stopped and before it is destroyed. Later events are
  // dropped, the request in flight is cancelled and the worker's waits are
  // released into that runtime, which frees them. Idempotent.
  void stop();

 private:
  struct Worker;
  static Task<void> run_worker(std::shared_ptr<Worker> worker);

  std::atomic<std::uint64_t> state_{0};  // bit 0: enabled; above it: the generation
  std::atomic<bool> started_{false};
  std::atomic<int> senders_busy_{0};  // enqueues between their state check and the offer
  std::mutex switch_mu_;
  bool stopped_ = false;  // guarded by switch_mu_
  std::optional<auth::ApiClient> client_;
  std::optional<BoundedSender<QueuedEvent>> events_;
  std::optional<WatchSender<AnalyticsSwitch>> switch_;
  std::optional<BoundedSender<Sender<bool>>> flushes_;
  std::chrono::milliseconds exit_flush_limit_{2000};
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> flushes_done_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace kv::analytics
