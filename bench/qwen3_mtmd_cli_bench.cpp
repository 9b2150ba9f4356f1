// The speech library's Qwen3-ASR run against llama.cpp's own llama-mtmd-cli,
// built from the same pinned tree by llama.cpp's own CMake with its defaults,
// on the same pair of files, the same 30 s of speech and the same work: the
// library's prompt (given to the CLI as its chat template), greedy decoding,
// the library's token limit, context, batch and flash attention, 4 threads,
// no warm-up pass of the text model. The two take turns (ours, theirs,
// theirs, ours, ...) so that a busy machine slows both alike; each round's
// ratio and the medians:
//   load+run  the library's load and run against the CLI's whole process;
//             goal <= 1.05
//   run       the library's run against the CLI's, from its pair and context
//             ready to the reply's end (the CLI passes its encoder over a
//             dummy input while it loads, the library's first run does the
//             encoder's first pass: the load+run figure is the fair one)
// with the instruction sets of both beside them (the library's CPU variant,
// the CLI's -march=native build), and the peak memory of each (goal for the
// library <= 1.6 GB). Both hand the text model the audio tokens of the
// model's own rule (the CLI is built from the tree with the library's
// patches): the count of each is printed beside the rule's. Before the rounds, the library's own peak for one load
// and a run of the longest range the program sends (25 s, the detector's
// max_range_ms), as the program runs it (goal <= 1,400 MiB for the 0.6B pair).
//
// The pair has Qwen3-ASR 0.6B's (or 1.7B's) published layout and random weights (made by
// generate_qwen3_asr_bench_model.py, which plants a reply of --words words);
// it, the speech and llama-mtmd-cli are made on first use in the build
// folder (bench-models/, bench-llama-mtmd-cli/).
//
//   bench_qwen3_mtmd_cli [--rounds=N] [--words=N] [--layout=0.6b|1.7b] [--library=FILE]
// Pin the run, e.g. `taskset -c 4-7 build/bench/bench_qwen3_mtmd_cli`.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench_ratio.h"
#include "instruction_sets.h"
#include "qwen3_bench_pair.h"
#include "speech_clip.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kv::bench::median;
using kv::bench::read_file;
using kv::bench::seconds_since;
using kv::bench::shell_quoted;
using kv::bench::trimmed;
using kv::transcribe_cpp::TranscribeCppRuntime;

constexpr int kThreads = 4;  // the library's default: min(4, cores)
constexpr int kDefaultWords = kv::bench::kQwen3DefaultWords;
// The library's session: its context, batch and reply limit.
constexpr int kContext = 1536, kBatch = 512, kReplyTokens = 1024;
// The longest range the program's detector sends (its max_range_ms).
constexpr double kLongestRangeSeconds = 25.0;

// The library's prompt with no language forced, as the CLI's chat template
// (--jinja first, so that it takes a template of its own): a system turn left
// empty, the audio alone in the user's turn.
constexpr const char* kChatTemplate =
    "{% for message in messages %}{% if message['role'] == 'user' %}"
    "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n{{ message['content'] }}<|im_end|>\n"
    "{% endif %}{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_qwen3_mtmd_cli: %s\n", why.c_str());
  std::exit(1);
}

// The transcript of a reply: what follows "<asr_text>", without the end marker.
std::string transcript_of(const std::string& reply) {
  std::string t = reply;
  if (const auto at = t.rfind("<asr_text>"); at != std::string::npos) t.erase(0, at + 10);
  if (const auto end = t.find("<|im_end|>"); end != std::string::npos) t.erase(end);
  return trimmed(t);
}

// A process's peak resident memory so far (VmHWM), in KiB; 0 once it is gone.
std::uint64_t high_water_kib(const std::string& status_file) {
  const std::string status = read_file(status_file);
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

using Pair = kv::bench::Qwen3Pair;

fs::path mtmd_cli() {
  return kv::bench::reference_program("llama-mtmd-cli", KV_BENCH_MTMD_CLI_SCRIPT, KV_LLAMA_CPP_SOURCE, KV_BENCH_MTMD_CLI_DIR);
}

// The audio tokens decoded, from llama.cpp's helper's lines ("decoding audio
// batch 1/1, n_tokens_batch = 104"), one a window.
int audio_tokens_in(const std::string& line) {
  const std::string count = "n_tokens_batch = ";
  const auto at = line.find(count);
  if (line.find("decoding audio batch ") == std::string::npos || at == std::string::npos) return 0;
  return std::atoi(line.c_str() + at + count.size());
}

// The model's own count for n samples: a frame for each started 160 samples,
// 800-frame windows, 13 tokens per chunk of 100 frames, and a partial chunk
// of L frames what three stride-2 convolutions leave of it.
int rule_audio_tokens(std::size_t samples) {
  const std::size_t frames = (samples + 159) / 160;
  int tokens = 0;
  for (std::size_t off = 0; off < frames; off += 800) {
    const std::size_t window = std::min<std::size_t>(800, frames - off);
    const int rest = static_cast<int>(window % 100);
    tokens += static_cast<int>(window / 100) * 13;
    if (rest > 0) tokens += ((((rest - 1) / 2 + 1) - 1) / 2 + 1 - 1) / 2 + 1;
  }
  return tokens;
}

struct CliRun {
  double wall = 0;  // the whole process
  double run = 0;   // from its pair and context ready to its reply's end
  std::uint64_t peak_kib = 0;
  int audio_tokens = 0;
  std::string text;
};

// The CLI's run, from its log's time stamps ("0.03.037.617 I main: ...":
// minutes, seconds, milliseconds, microseconds): from "main: loading model",
// logged once the pair and its context are ready, to its timings' print after
// the reply.
std::optional<double> stamp_seconds(const std::string& line) {
  int m = 0, s = 0, ms = 0, us = 0;
  if (std::sscanf(line.c_str(), "%d.%d.%d.%d", &m, &s, &ms, &us) != 4) return std::nullopt;
  return m * 60.0 + s + ms / 1e3 + us / 1e6;
}

std::optional<double> cli_run_seconds(const std::string& log) {
  std::optional<double> start, end;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!start && line.find("main: loading model") != std::string::npos) {
      start = stamp_seconds(line);
    }
    if (start && line.find("llama_perf_context_print:") != std::string::npos) {
      end = stamp_seconds(line);
      break;
    }
  }
  if (!start || !end) return std::nullopt;
  return *end - *start;
}

CliRun run_cli(const fs::path& cli, const Pair& pair, const fs::path& wav, const fs::path& dir) {
  const std::string out = (dir / "mtmd-cli.out").string(), err = (dir / "mtmd-cli.err").string();
  // The library's session, word for word: its prompt, context, batch, reply
  // limit, flash attention and threads, greedy; the CPU only; no warm-up pass.
  std::vector<std::string> args = {cli.string(), "-m", pair.text.string(), "--mmproj",
                                    pair.encoder.string(), "--audio", wav.string()};
  args.insert(args.end(), {"-p", "<__media__>", "--jinja", "--chat-template", kChatTemplate});
  args.insert(args.end(), {"-t", std::to_string(kThreads), "-tb", std::to_string(kThreads)});
  args.insert(args.end(), {"-c", std::to_string(kContext), "-b", std::to_string(kBatch), "-ub",
                           std::to_string(kBatch), "-n", std::to_string(kReplyTokens)});
  args.insert(args.end(), {"-fa", "on", "--temp", "0", "--top-k", "1", "--no-warmup", "-ngl", "0",
                           "--no-mmproj-offload"});
  // The timings' print that ends the run is logged one level below what the
  // CLI shows by default.
  args.insert(args.end(), {"-lv", "4"});
  const auto t0 = Clock::now();
  const pid_t pid = kv::bench::spawn_to_files(args, out, err);
  // Its peak is read from its own high-water mark while it runs: a spawned
  // child's ru_maxrss also counts this process's memory, which it shared
  // until its exec.
  CliRun r;
  int status = 0;
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    r.peak_kib = std::max(r.peak_kib, high_water_kib(status_file));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.wall = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("llama-mtmd-cli failed; see " + err);
  const auto run = cli_run_seconds(read_file(err));
  if (!run) fail("llama-mtmd-cli logged no start or end of its run; see " + err);
  r.run = *run;
  r.text = transcript_of(read_file(out));
  std::istringstream log(read_file(err));
  for (std::string line; std::getline(log, line);) r.audio_tokens += audio_tokens_in(line);
  return r;
}

struct Ours {
  double load = 0, run = 0;
  int audio_tokens = 0;
  std::string text;
};

Ours run_ours(TranscribeCppRuntime& rt, const Pair& pair, const std::vector<float>& samples) {
  Ours r;
  // The library's lines, llama.cpp's among them (at debug), for its count of audio tokens.
  kv::log::set_max_level(kv::log::Level::Debug);
  kv::log::ScopedCapture capture;
  auto t0 = Clock::now();
  auto fields = rt.load_model(pair.text, /*cpu_only=*/true);
  r.load = seconds_since(t0);
  if (!fields) fail("the library did not load " + pair.text.string() + ": " + fields.error());
  t0 = Clock::now();
  auto text = rt.run_model(fields->model_id, samples, nullptr);
  r.run = seconds_since(t0);
  rt.unregister_model(fields->model_id);
  if (!text) fail("the library's run failed: " + text.error());
  r.text = trimmed(*text);
  for (const auto& record : capture->matching("decoding audio batch ")) {
    r.audio_tokens += audio_tokens_in(record.message);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's line as it comes, into a log too
  int rounds = 5, words = kDefaultWords;
  std::string layout = "0.6b";
  std::string library = KV_BENCH_SPEECH_LIBRARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--words=", 0) == 0) {
      words = std::clamp(std::atoi(a.c_str() + 8), 1, 1000);
    } else if (a == "--layout=0.6b" || a == "--layout=1.7b") {
      layout = a.substr(9);
    } else if (a.rfind("--library=", 0) == 0) {
      library = fs::absolute(a.substr(10)).string();
    } else {
      std::fprintf(stderr,
                   "usage: bench_qwen3_mtmd_cli [--rounds=N] [--words=N] [--layout=0.6b|1.7b] "
                   "[--library=FILE]\n");
      return 2;
    }
  }
  const fs::path dir = KV_BENCH_MODEL_DIR;
  fs::create_directories(dir);
  const Pair pair = kv::bench::qwen3_bench_pair(dir, layout, words);
  const fs::path wav = kv::bench::speech_clip(dir);
  const std::vector<float> samples = kv::bench::clip_samples(wav, dir);
  const fs::path cli = mtmd_cli();

  kv::transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = library;
  // A probe child that passes and lists no Vulkan device, as the program's
  // does where the only Vulkan device is a software one (lavapipe): the
  // CPU alone is initialised, as in the program.
  o.probe.executable = "/bin/sh";
  o.probe.arguments = {"-c", "exit " + std::to_string(kv::transcribe_cpp::kProbeNoVulkanDevice)};
  TranscribeCppRuntime rt(o);
  std::string library_cpu;
  {
    kv::log::ScopedCapture capture;  // the library's start-up line names its CPU variant
    if (!rt.init_backends()) fail("the speech library did not start: " + library);
    library_cpu = kv::bench::library_cpu_variant(capture.sink());
  }
  const std::uint64_t rss_before = high_water_kib("/proc/self/status");
  std::printf("library %s; llama-mtmd-cli %s; %u hardware threads; machine load %s",
              library.c_str(), cli.c_str(), std::thread::hardware_concurrency(),
              read_file("/proc/loadavg").c_str());
  std::printf("pair %s (+ %s); speech %s (%zu samples); %d rounds, %d threads, %d words\n",
              pair.text.c_str(), pair.encoder.filename().c_str(), wav.c_str(), samples.size(),
              rounds, kThreads, words);

  // The longest range the program sends, alone: the peak is reset first
  // (clear_refs 5), so it is this load and run's.
  {
    std::vector<float> range(samples.begin(),
                             samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                   samples.size(), kLongestRangeSeconds * 16000)));
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t base = high_water_kib("/proc/self/status");
    const Ours r = run_ours(rt, pair, range);
    const std::uint64_t peak = high_water_kib("/proc/self/status");
    std::printf(
        "range of %.0f s: library load+run %.3f s (run %.3f s), peak %.1f MiB (%.1f MiB before "
        "the load); goal for the 0.6B pair <= 1400 MiB\n",
        range.size() / 16000.0, r.load + r.run, r.run, peak / 1024.0, base / 1024.0);
  }

  std::vector<double> ours_run, ours_all, cli_run, cli_wall, paired_all, paired_run;
  std::uint64_t cli_peak = 0;
  bool same_text = true;
  std::string first_text;
  int ours_tokens = 0, cli_tokens = 0;
  for (int i = 0; i < rounds; ++i) {
    Ours a;
    CliRun b;
    if (i % 2 == 0) {
      a = run_ours(rt, pair, samples);
      b = run_cli(cli, pair, wav, dir);
    } else {
      b = run_cli(cli, pair, wav, dir);
      a = run_ours(rt, pair, samples);
    }
    std::printf(
        "round %d: library load+run %.3f s (run %.3f s), llama-mtmd-cli process %.3f s "
        "(run %.3f s)\n",
        i + 1, a.load + a.run, a.run, b.wall, b.run);
    ours_run.push_back(a.run);
    ours_all.push_back(a.load + a.run);
    cli_run.push_back(b.run);
    cli_wall.push_back(b.wall);
    paired_all.push_back((a.load + a.run) / b.wall);
    paired_run.push_back(a.run / b.run);
    cli_peak = std::max(cli_peak, b.peak_kib);
    if (i == 0) {
      first_text = a.text;
      ours_tokens = a.audio_tokens;
      cli_tokens = b.audio_tokens;
    }
    if (a.audio_tokens != ours_tokens || b.audio_tokens != cli_tokens) ours_tokens = cli_tokens = -1;
    same_text = same_text && a.text == b.text && a.text == first_text;
  }
  const std::uint64_t ours_peak = high_water_kib("/proc/self/status");
  std::printf("texts %s (%zu characters): \"%s\"\n", same_text ? "equal" : "DIFFER",
              first_text.size(), first_text.c_str());
  const int rule_tokens = rule_audio_tokens(samples.size());
  std::printf("audio tokens %s: library %d, llama-mtmd-cli %d, the model's rule %d\n",
              ours_tokens == rule_tokens && cli_tokens == rule_tokens ? "equal" : "DIFFER",
              ours_tokens, cli_tokens, rule_tokens);
  std::printf(
      "medians: library load+run %.3f s, llama-mtmd-cli process %.3f s; library run %.3f s, "
      "llama-mtmd-cli run %.3f s\n",
      median(ours_all), median(cli_wall), median(ours_run), median(cli_run));
  kv::bench::print_ratio("library_load_run(paired)", "llama_mtmd_cli_process", median(paired_all));
  kv::bench::print_ratio("library_load_run", "llama_mtmd_cli_process",
                         median(ours_all) / median(cli_wall));
  kv::bench::print_ratio("library_run(paired)", "llama_mtmd_cli_run", median(paired_run));
  std::printf("instruction sets: library %s; llama-mtmd-cli -march=native (%s)\n",
              library_cpu.c_str(), kv::bench::native_target().c_str());
  std::printf("goal: library load+run / llama-mtmd-cli process <= 1.05\n");
  std::printf(
      "peak memory: library %.1f MiB (this process, %.1f MiB before the first load), "
      "llama-mtmd-cli %.1f MiB; goal for the library <= 1.6 GB\n",
      ours_peak / 1024.0, rss_before / 1024.0, cli_peak / 1024.0);
  std::printf("machine load at the end %s", read_file("/proc/loadavg").c_str());
  rt.shutdown();
  return 0;
}
