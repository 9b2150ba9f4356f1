// The speech library's command and GPU-fallback notifier, over the program's
// speech-library runtime before anything started it.
#include "model/transcribe_runtime_commands.h"

#include <gtest/gtest.h>

#include <optional>

#include "dispatcher/command_table.h"
#include "events/event_channel.h"

namespace kv::model {
namespace {

// The Responder writes into a local, which is checked right after run_sync returns with no wait,
// so the handler must answer before returning. The exact JSON also pins the member order and the
// use of null, not a missing member, when no backend or device is loaded.
TEST(TranscribeRuntimeState, CommandAnswersSynchronouslyWithoutInitialising) {
  ipc::CommandTable table;
  register_transcribe_runtime_commands(table);
  const ipc::CommandEntry* entry = table.find("get_transcribe_runtime_state");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->mode, ipc::Mode::Sync);
  std::optional<ipc::Answer> answer;
  ipc::Invocation inv{"get_transcribe_runtime_state", ipc::InvokeBody{},
                      ipc::Responder([&](ipc::Answer a) { answer = std::move(a); })};
  entry->run_sync(std::move(inv), ipc::AppHandle{});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->value.dump(),
            R"({"initialized":false,"devices":[],"loaded_backend":null,"loaded_device":null})");
}

// The sink is added before the notifier runs, since it can only capture what is emitted
// afterwards. Exactly one event is expected per call.
TEST(GpuFallbackNotifier, EmitsTheEventWithANullPayload) {
  ipc::AppHandle app;
  auto sink = std::make_shared<events::CapturingSink>();
  app.events().add_sink(sink);
  auto notify = make_gpu_fallback_notifier(app);
  notify();
  auto events = sink->named("transcription://gpu-fallback");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].payload.is_null());
}

}  // namespace
}  // namespace kv::model
