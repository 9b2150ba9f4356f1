/*
 * Checks the mixer at two levels: mix_pending() on plain queues whose lengths and values are set
 * by hand, and mix_sources() running on its own thread between three channels. The table rows
 * state how many samples come out and how many stay queued. The threaded tests send items, close
 * an input with reset() and read the output until it closes. Before drain() they have either
 * closed both inputs or sent an error, because drain() blocks until the mixer is done.
 */
#include "recording/mix.h"

#include <gtest/gtest.h>

#include "live_recording/recording_error.h"
#include "runtime/runtime.h"

namespace kv {
namespace {

using recording::AudioItem;
using recording::mix_pending;

std::deque<float> filled(std::size_t n, float v) { return std::deque<float>(n, v); }

TEST(MixPending, CommonPartSummedAndALoneSurplusPastTheThreshold) {
  struct Row {
    const char* name;
    std::size_t mic, sys, threshold;
    std::size_t out, mic_left, sys_left;
  };
  // With 320 and 500 queued, the common 320 are mixed and 180 stay. A surplus leaves only when it
  // exceeds the threshold: 3201 goes out whole, 3200 waits. In the last row 200 are common and the
  // surplus of 3300 is above 3200, so all 3500 leave.
  const Row rows[] = {
      {"common part, surplus waits", 320, 500, 3200, 320, 0, 180},
      {"a lone side above the threshold", 0, 3201, 3200, 3201, 0, 0},
      {"a lone side at the threshold", 0, 3200, 3200, 0, 0, 3200},
      {"final flush of the microphone", 100, 0, 0, 100, 0, 0},
      {"final flush of nothing", 0, 0, 0, 0, 0, 0},
      {"microphone surplus past the threshold", 3500, 200, 3200, 3500, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto mic = filled(r.mic, 0.25f);
    auto sys = filled(r.sys, 0.5f);
    auto out = mix_pending(mic, sys, r.threshold);
    EXPECT_EQ(out.size(), r.out);
    EXPECT_EQ(mic.size(), r.mic_left);
    EXPECT_EQ(sys.size(), r.sys_left);
  }
  // The surplus keeps its values and follows the sums.
  auto mic = filled(2, 0.25f);
  // Two samples are common and the surplus of 3201 is just past 3200, so 3203 come out: 0.25 + 0.5
  // = 0.75 at indexes 0 and 1, then plain 0.5 from index 2.
  auto sys = filled(3203, 0.5f);
  auto out = mix_pending(mic, sys, 3200);
  ASSERT_EQ(out.size(), 3203u);
  EXPECT_EQ(out[0], 0.75f);
  EXPECT_EQ(out[2], 0.5f);
}

TEST(MixPending, SumsAreClamped) {
  struct Row {
    float a, b, sum;
  };
  for (const Row& r :
       {Row{0.75f, 0.5f, 1.0f}, Row{-0.75f, -0.5f, -1.0f}, Row{0.25f, -0.5f, -0.25f}}) {
    // 0.75 + 0.5 would be 1.25 and is cut to 1.0. The values are exact in binary, so they can be
    // compared with ==.
    std::deque<float> mic{r.a};
    std::deque<float> sys{r.b};
    EXPECT_EQ(mix_pending(mic, sys, 3200), std::vector<float>{r.sum});
  }
}

struct MixThread {
  recording::AudioSender mic_tx, sys_tx;
  recording::AudioReceiver out;
  Thread thread;

  MixThread() {
    auto [m_tx, m_rx] = blocking_channel<AudioItem>();
    auto [s_tx, s_rx] = blocking_channel<AudioItem>();
    auto [o_tx, o_rx] = blocking_channel<AudioItem>();
    mic_tx = std::move(m_tx);
    sys_tx = std::move(s_tx);
    out = std::move(o_rx);
    struct Args {
      recording::AudioReceiver m, s;
      recording::AudioSender o;
    };
    // The thread's lambda is not mutable, so it could not move from ends captured by value.
    // Through the shared pointer it can, and mix_sources() then owns them.
    auto args = std::make_shared<Args>(Args{std::move(m_rx), std::move(s_rx), std::move(o_tx)});
    thread = Thread("audio-mix", 0, [args] {
      recording::mix_sources(std::move(args->m), std::move(args->s), std::move(args->o));
    });
  }
  std::vector<AudioItem> drain() {
    std::vector<AudioItem> items;
    while (auto item = out.recv()) items.push_back(std::move(*item));
    return items;
  }
};

TEST(MixSources, BothInputsClosedFlushesWhatIsLeftInAFinalBlock) {
  MixThread m;
  m.mic_tx.send(std::vector<float>(100, 0.25f));
  m.mic_tx.reset();
  m.sys_tx.reset();
  auto items = m.drain();
  ASSERT_FALSE(items.empty());
  auto& last = std::get<std::vector<float>>(items.back());
  // Comparing the whole block shows that the 100 samples were neither split nor padded.
  EXPECT_EQ(last, std::vector<float>(100, 0.25f));
}

TEST(MixSources, AnErrorIsForwardedLastAndTheQueuesAreDropped) {
  MixThread m;
  m.mic_tx.send(std::vector<float>(100, 0.25f));
  m.sys_tx.send(recording_errors::system_audio_disconnected("gone"));
  auto items = m.drain();
  ASSERT_EQ(items.size(), 1u) << "the queued samples of the tick are lost";
  EXPECT_EQ(std::get<CodedError>(items[0]).code(), "415010");
  EXPECT_FALSE(m.mic_tx.send(std::vector<float>(1, 0.0f))) << "the mixer dropped its inputs";
}

TEST(MixSources, AnEmptyFinalBlockIsSentWhenNothingIsLeft) {
  MixThread m;
  m.mic_tx.reset();
  m.sys_tx.reset();
  auto items = m.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::get<std::vector<float>>(items[0]).empty());
}

TEST(MixSources, OneClosedSideIsPassedOnAloneInBlocksPastTheThreshold) {
  MixThread m;
  m.sys_tx.reset();
  // The microphone stays open until this block has been received, so it can only come from passing
  // the threshold, not from the final flush.
  m.mic_tx.send(std::vector<float>(3201, 0.5f));
  auto first = m.out.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<std::vector<float>>(*first).size(), 3201u);
  m.mic_tx.reset();
  auto rest = m.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(std::get<std::vector<float>>(rest[0]).empty());
}

}  // namespace
}  // namespace kv
