/*
 * Keeps the live state of a run current and decides when a change is worth an event. set_progress
 * starts a stage and announces it; on_stream_delta then adds pieces and announces under a
 * throttle.
 */
#include "ai_content/service/live_generation.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dispatcher/app_handle.h"

namespace kv::ai_content {

namespace {
constexpr std::string_view kEventTarget = "kestrovale_lib::ai_content::events";
}

void emit_ai_content_changed(const ipc::AppHandle& app, std::string_view task_id) {
  const nlohmann::ordered_json payload = {{"task_id", task_id}};
  if (!app.emit("ai-content://changed", payload))
    KV_WARN(kEventTarget, "[ai][event] emit_failed task_id={}", task_id);
}

AiChangeNotifier make_change_notifier(const ipc::AppHandle& app) {
  return [app](const std::string& task_id) { emit_ai_content_changed(app, task_id); };
}

// The returned function holds a bare pointer to this sink, so it must not be called after the sink
// is gone.
ChatSink LiveGenerationSink::chat_sink() {
  return [this](const ChatDelta& d) { on_stream_delta(*this, d); };
}

void set_progress(LiveGenerationSink& sink, LiveGeneration contents) {
  {
    std::lock_guard lock(sink.live->mu_);
    LiveGeneration& v = sink.live->value_;
    v.progress = contents.progress;
    v.draft = std::move(contents.draft);
    v.thinking.clear();
    v.suppress_text = contents.suppress_text;
    v.has_text = false;
  }
  {
    std::lock_guard lock(sink.notified_mu);
    // Forgetting the time lets the next accepted piece through at once, even a reasoning piece, as
    // this announcement is not itself recorded.
    sink.last_notified.reset();
    sink.last_notified_count.store(LiveGenerationSink::kNeverNotified, std::memory_order_release);
  }
  if (sink.notify) sink.notify(sink.task_id);
}

void on_stream_delta(LiveGenerationSink& sink, const ChatDelta& delta) {
  bool first_text = false;
  {
    std::lock_guard lock(sink.live->mu_);
    LiveGeneration& v = sink.live->value_;
    if (delta.kind == DeltaKind::Text) {
      // Suppressed text leaves has_text unset and triggers no announcement.
      if (v.suppress_text) return;
      v.draft.append(delta.text);
      first_text = !v.has_text;
      v.has_text = true;
    } else {
      v.thinking.append(delta.text);
    }
  }
  const auto now = sink.now();
  if (!first_text) {
    // Most pieces fall inside the window: decided without the second lock.
    const std::int64_t last = sink.last_notified_count.load(std::memory_order_acquire);
    if (last != LiveGenerationSink::kNeverNotified &&
        now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last)) <
            kChangeThrottle)
      return;
  }
  std::lock_guard lock(sink.notified_mu);
  // Checked again under the lock, since another caller may have announced meanwhile. After an
  // announcement at 1000 ms, pieces at 1100 and 1249 are skipped and one at 1250 goes out; a first
  // answer piece at 1100 would go out too and restart the window.
  if (first_text || !sink.last_notified || now - *sink.last_notified >= kChangeThrottle) {
    if (sink.notify) sink.notify(sink.task_id);
    sink.last_notified = now;
    sink.last_notified_count.store(now.time_since_epoch().count(), std::memory_order_release);
  }
}

}  // namespace kv::ai_content
