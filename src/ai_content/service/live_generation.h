// The live state of a running generation (stage, the document written so
// far, the model's reasoning text) and the rule by which its changes are
// announced to the frontend with "ai-content://changed".
//
//   auto live = std::make_shared<SharedLiveGeneration>();
//   LiveGenerationSink feed{live, make_change_notifier(app), task_id};
//   set_progress(feed, {GenerationProgress::section(1, 3), draft_so_far, false});  // announced
//   ChatSink sink = [&](const ChatDelta& d) { on_stream_delta(feed, d); };        // throttled
//   LiveGeneration now = live->snapshot();                                         // a reader
//
// A stage change is announced at once; streamed pieces at most every 250 ms,
// except that the first answer piece after a stage change goes out at once.
// A skipped change is carried by the next announcement or the run's last one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai_content/chat_provider.h"
#include "ai_content/organize/organize.h"

namespace kv::ipc {
class AppHandle;
}

namespace kv::ai_content {

inline constexpr std::chrono::milliseconds kChangeThrottle{250};

struct LiveGeneration {
  std::optional<GenerationProgress> progress;
  std::string draft;           // shown as the document being written
  std::string thinking;        // the reasoning text of the current round
  bool suppress_text = false;  // answer text of this round is not shown
  bool has_text = false;       // an answer piece arrived since the last stage change
};

struct LiveGenerationSink;

// One per run, shared by its entry, its sink and the readers of the state.
class SharedLiveGeneration {
 public:
  LiveGeneration snapshot() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  friend void set_progress(LiveGenerationSink&, LiveGeneration);
  friend void on_stream_delta(LiveGenerationSink&, const ChatDelta&);
  mutable std::mutex mu_;  // held only to copy or append
  LiveGeneration value_;
};

// Called with a task id; sends "ai-content://changed".
using AiChangeNotifier = std::function<void(const std::string& task_id)>;

// Sends "ai-content://changed" with {"task_id": id}; a failure is only logged
// ("[ai][event] emit_failed task_id=...").
void emit_ai_content_changed(const ipc::AppHandle& app, std::string_view task_id);
AiChangeNotifier make_change_notifier(const ipc::AppHandle& app);

// The throttle's clock: monotonic, replaceable in tests.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The sink bound to one run: its live state, when it last announced a change,
// the notifier and the task id. Lock order: the live state, then the
// notification time; the notifier runs holding only the latter.
struct LiveGenerationSink {
  LiveGenerationSink(std::shared_ptr<SharedLiveGeneration> live, AiChangeNotifier notify,
                     std::string task_id, MonotonicNow now = &std::chrono::steady_clock::now)
      : live(std::move(live)),
        notify(std::move(notify)),
        task_id(std::move(task_id)),
        now(std::move(now)) {}
  LiveGenerationSink(const LiveGenerationSink&) = delete;
  LiveGenerationSink& operator=(const LiveGenerationSink&) = delete;

  std::shared_ptr<SharedLiveGeneration> live;
  AiChangeNotifier notify;
  std::string task_id;
  MonotonicNow now;
  std::mutex notified_mu;
  std::optional<std::chrono::steady_clock::time_point> last_notified;
  // last_notified as a count, readable without the lock (kNeverNotified when
  // none): a piece inside the throttle window then takes no second lock.
  static constexpr std::int64_t kNeverNotified = INT64_MIN;
  std::atomic<std::int64_t> last_notified_count{kNeverNotified};

  // A ChatSink that feeds on_stream_delta; valid while this object lives.
  ChatSink chat_sink();
};

// Replaces the live state (thinking emptied, has_text cleared; `contents`'
// progress, draft and suppress_text kept), forgets the last notification
// time and announces at once.
void set_progress(LiveGenerationSink& sink, LiveGeneration contents);
// Appends a piece (answer text dropped while suppressed) and announces it
// under the throttle.
void on_stream_delta(LiveGenerationSink& sink, const ChatDelta& delta);

}  // namespace kv::ai_content
