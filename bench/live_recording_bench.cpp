// Live recording's two figures, on the generated models (energy detector, a
// scripted Chinese recogniser, the scripted punctuation model):
//
//   bench_live_recording latency [phrases]   (default 30)
//     Capture-to-line latency: the recorder's receipt of a range's last speech
//     sample -> the range's segment event, against the detector's own decision
//     delay (that receipt -> the range leaving push_audio), same run. 20 ms
//     blocks are sent to the recorder at the pace of real time. Goal: the
//     median line latency at most 50 ms beyond the median detector delay.
//
//   bench_live_recording cpu [seconds]       (default 60)
//     CPU per second of live audio (getrusage of this process) while recording
//     the test daemon's microphone, alone and with the system audio, as a ratio
//     to real time and to parecord writing the same source to a WAV file in the
//     same run (wait4's figures for that child). Speech is played into the
//     microphone all along. Goal: below 0.02 for the microphone.
//     Needs the test daemon, started with
//       bash tests/live_recording/pulse_daemon.sh start build/tests/live_recording/pulse
//     (and "stop" afterwards).
//
// A block's receipt is taken as the moment it is sent: the recorder waits in
// its channel's receive, so the hand-over is a wake-up (microseconds).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/event_channel.h"
#include "live_recording/board.h"
#include "live_recording/pulse_server.h"
#include "live_recording/recognizer.h"
#include "live_recording/recorder.h"
#include "model/transcriber_slot.h"
#include "platform/audio/pulse_audio_host.h"
#include "recording/capture.h"
#include "runtime/runtime.h"
#include "support/recording_analytics.h"
#include "test_models/test_models.h"
#include "transcribe_core/punctuation_engine/ct_transformer.h"
#include "transcribe_core/resources.h"

// GCC 12 misreads coroutine frame deallocation (a known false positive).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kv;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// When each range left push_audio (or finish_stream), by its end.
struct Decisions {
  std::mutex mu;
  std::map<std::uint64_t, Clock::time_point> at;  // end_ms -> time
  void note(const std::vector<SpeechRange>& ranges) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    for (const auto& r : ranges) at.emplace(r.end_ms, now);
  }
};

class TimedStream : public VadStream {
 public:
  TimedStream(std::unique_ptr<VadStream> inner, Decisions& d) : inner_(std::move(inner)), d_(d) {}
  Task<CoreResult<std::vector<SpeechRange>>> push_audio(std::span<const float> samples) override {
    auto r = co_await inner_->push_audio(samples);
    if (r) d_.note(*r);
    co_return r;
  }
  Task<CoreResult<std::vector<SpeechRange>>> finish_stream() override {
    auto r = co_await inner_->finish_stream();
    if (r) d_.note(*r);
    co_return r;
  }

 private:
  std::unique_ptr<VadStream> inner_;
  Decisions& d_;
};

class TimedVad : public VadEngine {
 public:
  TimedVad(std::shared_ptr<const VadEngine> inner, Decisions& d)
      : inner_(std::move(inner)), d_(d) {}
  AudioSpec audio_spec() const override { return inner_->audio_spec(); }
  CoreResult<std::unique_ptr<VadStream>> create_stream() const override {
    auto s = inner_->create_stream();
    if (!s) return std::move(s).error();
    return std::unique_ptr<VadStream>(std::make_unique<TimedStream>(std::move(*s), d_));
  }

 private:
  std::shared_ptr<const VadEngine> inner_;
  Decisions& d_;
};

// The time of every segment event, with its line's start.
class SegmentClock final : public events::EventSink {
 public:
  void deliver(const std::string& event, const std::string& payload) override {
    if (event != "recording://event") return;
    auto j = nlohmann::json::parse(payload);
    if (j.value("type", "") != "segment") return;
    std::lock_guard lock(mu);
    lines.push_back({j["segment"]["startMs"].get<std::uint64_t>(), Clock::now()});
  }
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> lines;
};

struct FixedLoader final : model::TranscriberLoader {
  model::RecognitionPipeline pipeline;
  Task<Result<model::RecognitionPipeline>> load_default_transcriber() override {
    co_return pipeline;
  }
  Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override {
    co_return internal_error("no speaker engine here");
  }
};

struct Engines {
  std::shared_ptr<const VadEngine> vad;
  std::shared_ptr<model::TranscriberSlot> slot;
};
std::optional<Engines> load_engines(Runtime& rt, Decisions* decisions) {
  auto vad = rt.block_on(
      DefaultVadEngineFactory().create(vad_model_files(testing::test_model_dir("vad_energy"))));
  auto asr = DefaultAsrEngineFactory().create(
      AsrEngineType::of(AsrEngineType::Kind::ParaformerChinese),
      asr_model_files(testing::test_model_dir("paraformer_zh_numeral")), true);
  auto punct =
      load_ct_transformer(punctuation_model_files(testing::test_model_dir("punc_ct_transformer")));
  if (!vad || !asr || !punct) return std::nullopt;
  auto loader = std::make_shared<FixedLoader>();
  loader->pipeline.vad = *vad;
  loader->pipeline.asr = *asr;
  loader->pipeline.punctuation = std::make_shared<CtTransformer>(std::move(*punct));
  Engines e;
  e.vad = decisions ? std::make_shared<TimedVad>(*vad, *decisions) : *vad;
  e.slot = std::make_shared<model::TranscriberSlot>(loader);
  return e;
}

// A recorder and its recogniser over one board, fed by `first`.
struct LivePipeline {
  ipc::AppHandle app;
  std::shared_ptr<live_recording::LiveRecordingBoard> board;
  std::optional<Result<void>> result;
  Thread recorder;
  std::optional<BlockingSender<live_recording::RecorderCommand>> control;
  std::future<void> recognizer;

  bool start(Runtime& rt, const Engines& e, const fs::path& wav, recording::AudioReceiver first) {
    board = std::make_shared<live_recording::LiveRecordingBoard>(
        app, std::make_shared<analytics::RecordingAnalytics>());
    auto handle = rt.block_on(e.slot->acquire_transcriber(false));
    auto sink = live_recording::create_wav_writer(wav);
    if (!handle || !sink) return false;
    auto [jobs_tx, jobs_rx] = unbounded_channel<live_recording::RecognizerJob>();
    auto [ctl_tx, ctl_rx] = blocking_channel<live_recording::RecorderCommand>();
    control.emplace(std::move(ctl_tx));
    board->open_board();
    recognizer = rt.spawn_future(live_recording::run_live_recognizer(
        board, std::move(*handle), e.slot, RecognizeOptions{}, std::move(jobs_rx)));
    struct Args {
      live_recording::LiveRecorder recorder;
      live_recording::RecorderStream first;
      BlockingReceiver<live_recording::RecorderCommand> commands;
    };
    auto args = std::make_shared<Args>(
        Args{live_recording::LiveRecorder(rt, board, e.vad, std::move(*sink), std::move(jobs_tx)),
             live_recording::RecorderStream{std::move(first), true}, std::move(ctl_rx)});
    recorder = Thread("live-recording", 0, [this, args] {
      result.emplace(live_recording::run_recorder(std::move(args->recorder), std::move(args->first),
                                                  std::move(args->commands)));
    });
    return true;
  }
  void stop() {
    control->send(live_recording::RecorderCommand{});  // Stop
    recorder.join();
    recognizer.wait();
    board->close_board(std::nullopt);
  }
};

int latency(int phrases) {
  char tmpl[] = "/tmp/kv_live_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::vector<std::string> texts = {"the engineers checked every bolt on the bridge",
                                          "she sells sea shells by the sea shore",
                                          "the library opens at nine every morning"};
  std::vector<std::vector<float>> spoken;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    spoken.push_back(testing::speak(dir, "p" + std::to_string(i), "en", texts[i]).samples_16k);
#pragma GCC diagnostic pop
  }
  // The phrases in turn, each followed by 1.5 s of silence.
  std::vector<float> all;
  for (int i = 0; i < phrases; ++i) {
    const auto& p = spoken[i % spoken.size()];
    all.insert(all.end(), p.begin(), p.end());
    all.resize(all.size() + 24000, 0.0f);
  }

  testing::install_test_onnx_runtime();
  Runtime rt;
  Decisions decisions;
  auto engines = load_engines(rt, &decisions);
  if (!engines) {
    std::fprintf(stderr, "could not load the generated models\n");
    return 1;
  }
  auto clock = std::make_shared<SegmentClock>();
  LivePipeline live;
  live.app.events().add_sink(clock);
  auto [audio_tx, audio_rx] = blocking_channel<recording::AudioItem>();
  if (!live.start(rt, *engines, dir / "live.wav", std::move(audio_rx))) {
    std::fprintf(stderr, "could not start the recorder\n");
    return 1;
  }
  // Send in 20 ms blocks at real-time pace, noting each block's send time.
  std::vector<Clock::time_point> sent;  // by block
  const auto t0 = Clock::now();
  for (std::size_t i = 0, n = 0; i < all.size(); i += 320, ++n) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * n));
    sent.push_back(Clock::now());
    audio_tx.send(std::vector<float>(all.begin() + i, all.begin() + std::min(all.size(), i + 320)));
  }
  // Wait until every decided range has its line (or 5 s passed).
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::size_t decided, lined;
    {
      std::lock_guard a(decisions.mu);
      decided = decisions.at.size();
    }
    {
      std::lock_guard b(clock->mu);
      lined = clock->lines.size();
    }
    if (lined >= decided && decided >= static_cast<std::size_t>(phrases)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  audio_tx.reset();
  live.stop();

  std::vector<double> vad_delay, line_delay, beyond;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> lines;
  {
    std::lock_guard lock(clock->mu);
    lines = clock->lines;
  }
  std::lock_guard lock(decisions.mu);
  std::uint64_t previous_end = 0;
  for (const auto& [end_ms, decided_at] : decisions.at) {
    // The block holding the range's last sample.
    const std::size_t block = end_ms * 16 / 320 - (end_ms * 16 % 320 == 0 ? 1 : 0);
    if (block >= sent.size()) continue;
    const auto received = sent[block];
    // The first line of this range (its start lies after the previous range).
    std::optional<Clock::time_point> line;
    for (const auto& [start_ms, at] : lines)
      if (start_ms >= previous_end && start_ms < end_ms) {
        line = at;
        break;
      }
    previous_end = end_ms;
    if (!line) continue;
    vad_delay.push_back(ms_between(received, decided_at));
    line_delay.push_back(ms_between(received, *line));
    beyond.push_back(ms_between(decided_at, *line));
  }
  std::printf("%d phrases, %zu ranges decided, %zu with a line\n", phrases, decisions.at.size(),
              line_delay.size());
  std::printf("detector decision delay: median %.1f ms\n", median(vad_delay));
  std::printf("capture-to-line latency: median %.1f ms\n", median(line_delay));
  std::printf("beyond the detector: median %.1f ms (goal <= 50 ms: %s)\n", median(beyond),
              median(beyond) <= 50 ? "met" : "missed");
  fs::remove_all(dir);
  return 0;
}

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// CPU seconds of this process's threads, summed by thread name (/proc/self/task).
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the name: state is 3rd; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    out[line.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
  }
  return out;
}

// One pass: our capture of `source` and parecord of `parecord_device`.
void cpu_pass(Runtime& rt, const Engines& e, const fs::path& dir, const char* label,
              RecordingSource source, const std::string& parecord_device, int seconds) {
  auto handle = recording::start_capture(platform::audio::pulse_audio_host(), source);
  if (!handle) {
    std::printf("%s: capture failed: %s\n", label, handle.error().debug().c_str());
    return;
  }
  LivePipeline live;
  if (!live.start(rt, e, dir / (std::string(label) + ".wav"), std::move(*handle->audio))) return;
  const pid_t rec = spawn({"/usr/bin/parecord", "-d", parecord_device, "--file-format=wav",
                           (dir / (std::string(label) + "-parecord.wav")).string()});
  rusage before{}, after{};
  const auto threads_before = cpu_by_thread_name();
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  getrusage(RUSAGE_SELF, &after);
  const auto threads_after = cpu_by_thread_name();
  kill(rec, SIGINT);
  rusage child{};
  int status = 0;
  wait4(rec, &status, 0, &child);
  recording::stop_capture(*handle);
  live.stop();
  const double ours = cpu_seconds(after) - cpu_seconds(before);
  const double theirs = cpu_seconds(child);
  std::printf("%s: %.3f s CPU over %d s = %.4f of real time; parecord %.3f s = %.4f; ratio %.2f\n",
              label, ours, seconds, ours / seconds, theirs, theirs / seconds,
              theirs > 0 ? ours / theirs : 0.0);
  // Where it went (threads alive over the whole pass; clock ticks, so coarse).
  std::printf("  by thread:");
  for (const auto& [name, cpu] : threads_after) {
    auto was = threads_before.find(name);
    const double used = cpu - (was == threads_before.end() ? 0.0 : was->second);
    if (used >= 0.01) std::printf(" %s %.2f s;", name.c_str(), used);
  }
  std::printf("\n");
}

int cpu(int seconds) {
  if (!testing::PulseServer::available()) {
    std::fprintf(stderr, "the test PulseAudio daemon is not running (see the header)\n");
    return 1;
  }
  testing::PulseServer::reset();
  char tmpl[] = "/tmp/kv_live_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  auto phrase = testing::speak(dir, "talk", "en",
                               "the engineers checked every bolt on the bridge before the trucks "
                               "were allowed to cross");
  testing::install_test_onnx_runtime();
  Runtime rt;
  auto engines = load_engines(rt, nullptr);
  if (!engines) {
    std::fprintf(stderr, "could not load the generated models\n");
    return 1;
  }
  // Speech into the microphone (and the speakers) all along.
  const std::string loop = "while :; do /usr/bin/paplay -d \"$0\" \"$1\"; done";
  const pid_t mic_talk = spawn({"/bin/sh", "-c", loop, "micfeed", phrase.wav.string()});
  cpu_pass(rt, *engines, dir, "microphone", RecordingSource{}, "testmic", seconds);
  const pid_t sys_talk = spawn({"/bin/sh", "-c", loop, "speakers", phrase.wav.string()});
  RecordingSource both;
  both.kind = RecordingSource::Kind::MicrophoneAndSystemAudio;
  cpu_pass(rt, *engines, dir, "both sources", both, "testmic", seconds);
  for (pid_t p : {mic_talk, sys_talk}) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "latency";
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  if (mode == "latency") return latency(n ? n : 30);
  if (mode == "cpu") return cpu(n ? n : 60);
  std::fprintf(stderr, "usage: bench_live_recording latency [phrases] | cpu [seconds]\n");
  return 2;
}
