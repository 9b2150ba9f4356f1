#include "analytics/queue.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <thread>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/local_time.h"
#include "base/log.h"
#include "runtime/strand_race.h"

namespace kv::analytics {

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kTarget = "kestrovale_lib::analytics::queue";
constexpr std::size_t kChannelCapacity = 50;
constexpr std::size_t kQueueCapacity = 150;
constexpr std::size_t kBatchSize = 50;
constexpr const char* kEventsPath = "/v1/analytics/events";
}  // namespace

nlohmann::ordered_json analytics_batch(const AnalyticsQueueOptions& context,
                                       const std::vector<QueuedEvent>& events) {
  nlohmann::ordered_json body;
  body["installId"] = context.install_id;
  body["channel"] = "website";
  body["platform"] = "linux";
  body["appVersion"] = context.app_version;
  auto list = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    nlohmann::ordered_json item;
    item["name"] = e.name;
    item["occurredAt"] = e.occurred_at;
    item["props"] = nlohmann::ordered_json(e.props);
    list.push_back(std::move(item));
  }
  body["events"] = std::move(list);
  return body;
}

// What the worker alone owns.
struct AnalyticsQueue::Worker {
  Worker(AnalyticsQueueOptions o, Receiver<QueuedEvent> e, WatchReceiver<AnalyticsSwitch> s,
         Receiver<Sender<bool>> f, std::shared_ptr<std::atomic<bool>> r,
         std::shared_ptr<std::atomic<std::uint64_t>> d)
      : options(std::move(o)),
        events(std::move(e)),
        sw(std::move(s)),
        flushes(std::move(f)),
        running(std::move(r)),
        flushes_done(std::move(d)) {}

  AnalyticsQueueOptions options;
  Receiver<QueuedEvent> events;
  WatchReceiver<AnalyticsSwitch> sw;
  Receiver<Sender<bool>> flushes;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<std::uint64_t>> flushes_done;

  std::optional<auth::ApiClient> client;
  std::deque<QueuedEvent> queue;
  std::uint64_t generation = 0;
  bool enabled = false;
  std::size_t count = 0;
  std::chrono::steady_clock::time_point deadline;
  std::optional<Sender<bool>> pending;
  // An event a drain took that is newer than the switch value it drained for:
  // the switch changed again meanwhile, and the event belongs to that value.
  std::optional<QueuedEvent> held;

  // The next event: the held one first, then the channel's.
  std::optional<QueuedEvent> next_event() {
    if (held) return std::exchange(held, std::nullopt);
    return events.try_recv();
  }

  void append(QueuedEvent e) {
    queue.push_back(std::move(e));
    while (queue.size() > kQueueCapacity) queue.pop_front();
  }
  void put_back(std::vector<QueuedEvent> batch) {
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue.push_front(std::move(*it));
    while (queue.size() > kQueueCapacity) queue.pop_front();
  }
  // A new switch value: what was waiting belongs to the old generation.
  void take_switch(const AnalyticsSwitch& s) {
    generation = s.generation;
    enabled = s.enabled;
    queue.clear();
    count = 0;
    if (enabled) return;
    // What waits in the channel was recorded before this value; an event of a
    // later value (published since the switch was read) stops the drain and is
    // kept for that value, so an event recorded while on is never lost to it.
    while (auto e = next_event()) {
      if (e->generation > generation) {
        held = std::move(*e);
        break;
      }
    }
  }
  ~Worker() { running->store(false); }

  void restart_timer() { deadline = std::chrono::steady_clock::now() + options.flush_interval; }

  void take_flush_request(Sender<bool> ack) {
    events.close();  // later enqueues are dropped; the queued ones still come
    pending.emplace(std::move(ack));
    count = 0;
  }

  // True when the event asks for a flush now.
  bool accept(QueuedEvent e) {
    if (!enabled || e.generation != generation) return false;
    const bool opens = e.name == "app_open";
    append(std::move(e));
    if (!opens && ++count < kBatchSize) return false;
    count = 0;
    return true;
  }

  // The main wait. When several sources are ready it takes them in this
  // order: the switch, a final-flush request, an event, the timer. The race
  // only waits for readiness; values are taken afterwards, so none is lost to
  // the race's losers.
  Task<void> run() {
    const AnalyticsSwitch first = sw.get();
    generation = first.generation;
    enabled = first.enabled;
    restart_timer();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      bool flush_now = false;
      if (sw.has_changed()) {
        take_switch(sw.get());
        continue;
      }
      if (sw.is_closed()) co_return;  // the handle is gone
      if (auto ack = flushes.try_recv()) {
        take_flush_request(std::move(*ack));
        flush_now = true;
      } else if (auto e = next_event()) {
        // Stamped by a switch value published after the one last read (the
        // value is sent before the state word that stamps events): kept for
        // that value, which the next turn takes first.
        if (e->generation > generation && sw.has_changed()) {
          held = std::move(*e);
          continue;
        }
        flush_now = accept(std::move(*e));
      } else if (std::chrono::steady_clock::now() >= deadline) {
        count = 0;
        flush_now = true;
      } else if (flushes.is_closed() || events.is_closed()) {
        co_return;
      } else {
        timer.expires_at(deadline);
        auto wake = sw.ready() || flushes.ready() || events.ready() ||
                    timer.async_wait(asio::use_awaitable);
        co_await on_own_strand(std::move(wake));
        continue;
      }
      if (flush_now) {
        const bool ends = co_await flush();
        if (ends) co_return;
      }
    }
  }

  // Sends what the queue holds, batch after batch; true when the worker ends
  // (a final flush, or the switch's publisher gone).
  Task<bool> flush() {
    bool gone = false;
    while (enabled) {
      if (queue.empty()) {
        if (!pending) break;
        while (auto e = next_event())
          if (e->generation == generation) append(std::move(*e));
        if (queue.empty()) break;
      }
      const std::size_t n = std::min(queue.size(), kBatchSize);
      std::vector<QueuedEvent> batch;
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      auto body = analytics_batch(options, batch);
      // Only the switch is watched meanwhile, and it wins a tie: its change
      // abandons the request and drops the batch.
      auto race = auth::api_post_json_value(*client, kEventsPath, std::move(body)) || sw.ready();
      auto r = co_await on_own_strand(std::move(race));
      if (sw.has_changed()) {
        take_switch(sw.get());
        break;
      }
      if (r.index() == 1) {  // the switch's publisher is gone
        gone = true;
        break;
      }
      const bool sent = std::get<0>(r).ok();
      if (!sent) {
        KV_WARN(kTarget, "[analytics][worker] send_failed count={}", n);
        put_back(std::move(batch));
        break;
      }
    }
    restart_timer();
    flushes_done->fetch_add(1);
    if (pending) {
      pending->send(true);
      co_return true;
    }
    co_return gone;
  }
};

AnalyticsQueue::AnalyticsQueue() = default;

AnalyticsQueue::~AnalyticsQueue() = default;

void AnalyticsQueue::start(asio::any_io_executor executor, AnalyticsQueueOptions options) {
  std::lock_guard lock(switch_mu_);
  if (started_.load() || stopped_) return;
  auto client = auth::new_analytics_http_client(options.api_base_url, options.client);
  if (!client) {
    KV_WARN(kTarget, "[analytics][worker] initialization_failed");
    return;
  }
  client_.emplace(*client);
  auto [etx, erx] = bounded_channel<QueuedEvent>(kChannelCapacity);
  auto [stx, srx] = watch_channel<AnalyticsSwitch>(AnalyticsSwitch{0, options.enabled});
  auto [ftx, frx] = bounded_channel<Sender<bool>>(1);
  exit_flush_limit_ = options.exit_flush_limit;
  events_.emplace(std::move(etx));
  switch_.emplace(std::move(stx));
  flushes_.emplace(std::move(ftx));
  auto w = std::make_shared<Worker>(std::move(options), std::move(erx), std::move(srx),
                                    std::move(frx), running_, flushes_done_);
  w->client.emplace(std::move(*client));
  running_->store(true);
  started_.store(true, std::memory_order_release);
  state_.store(w->options.enabled ? 1 : 0, std::memory_order_release);
  asio::co_spawn(executor, run_worker(std::move(w)), asio::detached);
}

void AnalyticsQueue::enqueue_analytics_event(std::string name, nlohmann::json props) {
  if (!(state_.load(std::memory_order_acquire) & 1)) return;
  // Counted from here to the offer, so that stop() can wait for it before it
  // drops the channel; the state is read again after the count is visible.
  senders_busy_.fetch_add(1);
  const std::uint64_t state = state_.load();
  if (state & 1) {
    if (auto at = format_rfc3339_utc(clock::now_ns()))
      (void)events_->try_send(
          QueuedEvent{std::move(name), std::move(*at), std::move(props), state >> 1});
  }
  senders_busy_.fetch_sub(1);
}

void AnalyticsQueue::stop() {
  std::lock_guard lock(switch_mu_);
  if (stopped_) return;
  stopped_ = true;
  state_.store(0);
  while (senders_busy_.load() != 0) std::this_thread::yield();
  if (client_) client_->close();
  events_.reset();
  switch_.reset();
  flushes_.reset();
}

void AnalyticsQueue::apply_analytics_enabled(bool enabled) {
  std::lock_guard lock(switch_mu_);
  if (!started_.load() || stopped_) return;
  const std::uint64_t g = (state_.load() >> 1) + 1;
  // The switch first: an event stamped with the new generation reaches the
  // worker only after the value it belongs to.
  switch_->send(AnalyticsSwitch{g, enabled});
  state_.store((g << 1) | (enabled ? 1 : 0), std::memory_order_release);
}

bool AnalyticsQueue::analytics_enabled() const {
  return state_.load(std::memory_order_acquire) & 1;
}

bool AnalyticsQueue::worker_running() const { return running_->load(); }

std::uint64_t AnalyticsQueue::flushes_done() const { return flushes_done_->load(); }

Task<void> AnalyticsQueue::request_analytics_flush() {
  std::optional<BoundedSender<Sender<bool>>> flushes;
  {
    std::lock_guard lock(switch_mu_);
    if (!started_.load() || stopped_) co_return;
    flushes = *flushes_;
  }
  auto [tx, rx] = unbounded_channel<bool>();
  if (flushes->try_send(std::move(tx)) != SendStatus::Sent) co_return;
  co_await rx.recv();  // the acknowledgement, or none when the worker ended without it
}

Task<void> AnalyticsQueue::flush_analytics_on_exit() {
  asio::steady_timer limit(co_await asio::this_coro::executor, exit_flush_limit_);
  auto race = request_analytics_flush() || limit.async_wait(asio::use_awaitable);
  auto r = co_await on_own_strand(std::move(race));
  if (r.index() == 1) KV_WARN("kestrovale_lib", "[analytics][worker] exit_flush_timeout");
}

Task<void> AnalyticsQueue::run_worker(std::shared_ptr<Worker> self) { co_await self->run(); }

}  // namespace kv::analytics
