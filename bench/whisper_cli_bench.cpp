// The speech library's Whisper run against whisper.cpp's own whisper-cli, built
// from the same pinned tree by whisper.cpp's own CMake with its defaults, on the
// same model file, the same 30 s of speech and the same settings (no
// timestamps, beam 5, best of 5, temperature fallback, 4 threads). The two take
// turns (ours, theirs, theirs, ours, ...) so that a busy machine slows both
// alike; each round's ratio and the medians are compared:
//   run       the library's run against whisper-cli's own "total time" less
//             its "load time" (its run, state set-up and output); goal <= 1.00
//             for each layout
//   load+run  the library's load and run against whisper-cli's whole process
// with the instruction sets of both beside them (the library's CPU variant,
// whisper-cli's -march=native build), on two files with the catalogue's exact
// layouts and random weights (made by generate_whisper_bench_model.py, which
// plants a 96-word decode):
//   small     Whisper small, Q5_1 (190,085,487 bytes)
//   turbo     Whisper large-v3-turbo, Q5_0 (574,041,195 bytes)
// and, with --vulkan, the library's run on a Vulkan device against its run on
// the CPU, on the tests' tiny model (lavapipe unless VK_ICD_FILENAMES says
// otherwise).
//
//   bench_whisper_cli [--layouts=small,turbo] [--rounds=N] [--words=N]
//                     [--library=FILE] [--baseline-library=FILE]
//                     [--vulkan] [--vulkan-rounds=N]
// --words: the planted decode's length (default 96; fewer make a quicker run
// on a busy machine, where every decoded token costs much more).
// --baseline-library: another build of the library (say, before a change)
// that takes its turn in every round too, compared with both.
// The model files, the speech and whisper-cli are made on first use in the
// build folder (bench-models/, bench-whisper-cli/). Pin the run, e.g.
// `taskset -c 4-7 build/bench/bench_whisper_cli`.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench_ratio.h"
#include "instruction_sets.h"
#include "speech_clip.h"
#include "test_models/test_models.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kv::transcribe_cpp::TranscribeCppRuntime;

constexpr int kThreads = 4;  // the library's default for these widths: min(4, cores)
constexpr int kDefaultWords = 96;

struct Layout {
  std::string name;
  std::string file;
  std::uintmax_t bytes;
};
const std::vector<Layout> kLayouts = {
    {"small", "ggml-small-q5_1.bin", 190085487},
    {"turbo", "ggml-large-v3-turbo-q5_0.bin", 574041195},
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_whisper_cli: %s\n", why.c_str());
  std::exit(1);
}

using kv::bench::median;
using kv::bench::read_file;
using kv::bench::seconds_since;
using kv::bench::shell_quoted;
using kv::bench::trimmed;

fs::path model_file(const Layout& layout, const fs::path& dir, int words) {
  std::string name = layout.file;
  if (words != kDefaultWords) name.insert(name.size() - 4, ".w" + std::to_string(words));
  const fs::path path = dir / name;
  std::error_code ec;
  if (fs::file_size(path, ec) == layout.bytes) return path;
  std::printf("generating %s ...\n", path.c_str());
  std::fflush(stdout);
  kv::bench::run_or_exit("/usr/bin/python3 " + shell_quoted(KV_BENCH_MODEL_GENERATOR) + " " + layout.name +
              " " + shell_quoted(path.string()) + " " + std::to_string(words));
  if (fs::file_size(path, ec) != layout.bytes) fail("the generator made a file of another size");
  return path;
}

fs::path whisper_cli() {
  return kv::bench::reference_program("whisper-cli", KV_BENCH_WHISPER_CLI_SCRIPT, KV_WHISPER_CPP_SOURCE, KV_BENCH_WHISPER_CLI_DIR);
}

struct CliRun {
  double wall = 0;   // the whole process
  double run = 0;    // its "total time" less its "load time"
  std::string text;
  std::string cpu;   // the instruction sets its ggml was compiled with
};

std::optional<double> timing_ms(const std::string& log, const std::string& key) {
  // "whisper_print_timings:    total time = 537628.44 ms"
  const auto at = log.find(key + " = ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(log.c_str() + at + key.size() + 3, nullptr);
}

CliRun run_cli(const fs::path& cli, const fs::path& model, const fs::path& wav,
               const fs::path& dir) {
  const std::string out = (dir / "cli.out").string(), err = (dir / "cli.err").string();
  const std::vector<std::string> args = {
      cli.string(), "-m", model.string(), "-f", wav.string(), "-t", std::to_string(kThreads),
      "-bs",        "5",  "-bo",          "5",  "-nt",        "-l", "en"};
  const auto t0 = Clock::now();
  const pid_t pid = kv::bench::spawn_to_files(args, out, err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  CliRun r;
  r.wall = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("whisper-cli failed; see " + err);
  const std::string log = read_file(err);
  const auto total = timing_ms(log, "total time"), load = timing_ms(log, "load time");
  if (!total || !load) fail("whisper-cli printed no timings; see " + err);
  r.run = (*total - *load) / 1000.0;
  r.text = trimmed(read_file(out));
  r.cpu = kv::bench::reference_cpu_features(log);
  return r;
}

struct Ours {
  double load = 0, run = 0;
  std::string text;
};

Ours run_ours(TranscribeCppRuntime& rt, const fs::path& model, const std::vector<float>& samples,
              bool cpu_only) {
  Ours r;
  auto t0 = Clock::now();
  auto fields = rt.load_model(model, cpu_only);
  r.load = seconds_since(t0);
  if (!fields) fail("the library did not load " + model.string() + ": " + fields.error());
  t0 = Clock::now();
  auto text = rt.run_model(fields->model_id, samples, "en");
  r.run = seconds_since(t0);
  rt.unregister_model(fields->model_id);
  if (!text) fail("the library's run failed: " + text.error());
  r.text = trimmed(*text);
  return r;
}

struct Setup {
  std::string library_cpu;  // the CPU variant the library runs
  fs::path cli, dir, wav;
  std::vector<float> samples;
  int rounds = 5, words = kDefaultWords;
};

void compare_with_cli(TranscribeCppRuntime& rt, TranscribeCppRuntime* baseline,
                      const Layout& layout, const Setup& s) {
  const fs::path model = model_file(layout, s.dir, s.words);
  std::vector<double> ours_run, ours_all, base_run, cli_run, cli_wall;
  std::vector<double> paired, paired_base, paired_change;  // within each round
  bool same_text = true;
  std::string first_text, cli_cpu;
  const int contenders = baseline ? 3 : 2;
  for (int i = 0; i < s.rounds; ++i) {
    Ours a, c;
    CliRun b;
    // Each round starts with the next contender, so that a load that rises or
    // falls during the run weighs on each alike.
    for (int k = 0; k < contenders; ++k) {
      switch ((i + k) % contenders) {
        case 0: a = run_ours(rt, model, s.samples, /*cpu_only=*/true); break;
        case 1: b = run_cli(s.cli, model, s.wav, s.dir); break;
        default: c = run_ours(*baseline, model, s.samples, /*cpu_only=*/true); break;
      }
    }
    std::printf("%s round %d: library run %.3f s (load %.3f s), whisper-cli run %.3f s "
                "(process %.3f s)",
                layout.name.c_str(), i + 1, a.run, a.load, b.run, b.wall);
    if (baseline) {
      std::printf(", baseline library run %.3f s", c.run);
      base_run.push_back(c.run);
      paired_base.push_back(c.run / b.run);
      paired_change.push_back(a.run / c.run);
      same_text = same_text && c.text == a.text;
    }
    std::printf("\n");
    ours_run.push_back(a.run);
    ours_all.push_back(a.load + a.run);
    cli_run.push_back(b.run);
    cli_wall.push_back(b.wall);
    paired.push_back(a.run / b.run);
    if (i == 0) {
      first_text = a.text;
      cli_cpu = b.cpu;
    }
    same_text = same_text && a.text == b.text && a.text == first_text;
  }
  std::printf("%s: texts %s (%zu characters): \"%s\"\n", layout.name.c_str(),
              same_text ? "equal" : "DIFFER", first_text.size(), first_text.c_str());
  std::printf("%s medians: library run %.3f s, whisper-cli run %.3f s; library load+run %.3f s, "
              "whisper-cli process %.3f s\n",
              layout.name.c_str(), median(ours_run), median(cli_run), median(ours_all),
              median(cli_wall));
  // The median of each round's own ratio, then the ratio of the medians.
  const std::string ours = "library_run_" + layout.name, cli = "whisper_cli_run_" + layout.name,
                    base = "baseline_library_run_" + layout.name;
  kv::bench::print_ratio(ours + "(paired)", cli, median(paired));
  kv::bench::print_ratio(ours, cli, median(ours_run) / median(cli_run));
  kv::bench::print_ratio("library_load_run_" + layout.name, "whisper_cli_process_" + layout.name,
                         median(ours_all) / median(cli_wall));
  if (baseline) {
    kv::bench::print_ratio(base + "(paired)", cli, median(paired_base));
    kv::bench::print_ratio(ours + "(paired)", base, median(paired_change));
    kv::bench::print_ratio(ours, base, median(ours_run) / median(base_run));
  }
  std::printf("%s instruction sets: library %s; whisper-cli -march=native (%s), its ggml: %s\n",
              layout.name.c_str(), s.library_cpu.c_str(), kv::bench::native_target().c_str(),
              cli_cpu.c_str());
  std::printf("goal: library run / whisper-cli run <= 1.00\n");
}

bool has_vulkan_device(TranscribeCppRuntime& rt) {
  for (const auto& d : rt.devices()) {
    if (d.backend.find("Vulkan") != std::string::npos || d.name.rfind("Vulkan", 0) == 0) return true;
  }
  return false;
}

void compare_vulkan_with_cpu(TranscribeCppRuntime& rt, int rounds) {
  const fs::path model = kv::testing::test_model_dir("whisper") / "ggml-tiny-test.bin";
  const std::vector<float> samples = [] {
    std::vector<float> v(16000 * 5);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * std::sin(0.05f * i);
    return v;
  }();
  if (!has_vulkan_device(rt)) {
    std::printf("vulkan: the speech library offers no Vulkan device: skipped (it needs a library "
                "built with Vulkan, and for lavapipe VK_ICD_FILENAMES=%s GGML_VK_VISIBLE_DEVICES=0, "
                "which this benchmark sets when they are unset)\n",
                "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    return;
  }
  auto gpu = rt.load_model(model, /*cpu_only=*/false);
  if (!gpu) fail("the tiny model did not load on the GPU: " + gpu.error());
  const auto info = rt.loaded_model_info();
  std::printf("vulkan: model on %s %s\n", info ? info->backend.c_str() : "?",
              info && info->device ? info->device->c_str() : "");
  // Lavapipe compiles its pipelines on first use: one run first, not counted.
  if (auto warm = rt.run_model(gpu->model_id, samples, "en"); !warm) fail(warm.error());
  auto cpu = rt.load_model(model, /*cpu_only=*/true);
  if (!cpu) fail("the tiny model did not load on the CPU: " + cpu.error());
  std::vector<double> on_gpu, on_cpu;
  std::string gpu_text, cpu_text;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto g = rt.run_model(gpu->model_id, samples, "en");
    on_gpu.push_back(seconds_since(t0));
    t0 = Clock::now();
    auto c = rt.run_model(cpu->model_id, samples, "en");
    on_cpu.push_back(seconds_since(t0));
    if (!g || !c) fail("a run failed");
    gpu_text = *g;
    cpu_text = *c;
    std::printf("vulkan round %d: Vulkan %.3f s, CPU %.3f s\n", i + 1, on_gpu.back(),
                on_cpu.back());
  }
  rt.unregister_model(gpu->model_id);
  rt.unregister_model(cpu->model_id);
  std::printf("vulkan: texts %s\n", trimmed(gpu_text) == trimmed(cpu_text) ? "equal" : "differ");
  kv::bench::print_ratio("library_run_vulkan_tiny", "library_run_cpu_tiny",
                         median(on_gpu) / median(on_cpu));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's line as it comes, into a log too
  std::vector<std::string> layouts = {"small", "turbo"};
  Setup setup;
  int vulkan_rounds = 5;
  bool vulkan = false;
  std::string library = KV_BENCH_SPEECH_LIBRARY, baseline_library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--layouts=", 0) == 0) {
      layouts.clear();
      std::stringstream ss(a.substr(10));
      for (std::string l; std::getline(ss, l, ',');) {
        if (!l.empty()) layouts.push_back(l);
      }
    } else if (a.rfind("--rounds=", 0) == 0) {
      setup.rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--words=", 0) == 0) {
      setup.words = std::clamp(std::atoi(a.c_str() + 8), 1, 220);
    } else if (a.rfind("--baseline-library=", 0) == 0) {
      baseline_library = fs::absolute(a.substr(19)).string();
    } else if (a.rfind("--library=", 0) == 0) {
      library = fs::absolute(a.substr(10)).string();
    } else if (a == "--vulkan") {
      vulkan = true;
    } else if (a.rfind("--vulkan-rounds=", 0) == 0) {
      vulkan = true;
      vulkan_rounds = std::max(1, std::atoi(a.c_str() + 16));
    } else {
      std::fprintf(stderr,
                   "usage: bench_whisper_cli [--layouts=small,turbo] [--rounds=N] [--words=N] "
                   "[--library=FILE] [--baseline-library=FILE] [--vulkan] "
                   "[--vulkan-rounds=N]\n");
      return 2;
    }
  }
  if (vulkan) {
    // Lavapipe, shown although it is a CPU-type device, with a shader cache
    // kept between runs; each only when the caller has not chosen otherwise.
    ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);
    const std::string cache = std::string(KV_BENCH_MODEL_DIR) + "/mesa-shader-cache";
    fs::create_directories(cache);
    ::setenv("MESA_SHADER_CACHE_DIR", cache.c_str(), 0);
  }
  setup.dir = KV_BENCH_MODEL_DIR;
  fs::create_directories(setup.dir);

  kv::transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = library;
  o.probe.executable = "/bin/true";  // a probe child that passes at once
  o.probe.arguments = {};
  TranscribeCppRuntime rt(o);
  {
    kv::log::ScopedCapture capture;  // the library's start-up line names its CPU variant
    if (!rt.init_backends()) fail("the speech library did not start: " + library);
    setup.library_cpu = kv::bench::library_cpu_variant(capture.sink());
  }
  std::unique_ptr<TranscribeCppRuntime> baseline;
  if (!baseline_library.empty()) {
    o.library_path = baseline_library;
    baseline = std::make_unique<TranscribeCppRuntime>(o);
    if (!baseline->init_backends()) fail("the baseline library did not start");
    std::printf("baseline library %s\n", baseline_library.c_str());
  }
  std::printf("library %s; %u hardware threads; machine load %s", library.c_str(),
              std::thread::hardware_concurrency(), read_file("/proc/loadavg").c_str());

  if (!layouts.empty()) {
    setup.wav = kv::bench::speech_clip(setup.dir);
    setup.samples = kv::bench::clip_samples(setup.wav, setup.dir);
    setup.cli = whisper_cli();
    std::printf("speech %s (%zu samples); whisper-cli %s; %d rounds, %d threads, %d words\n",
                setup.wav.c_str(), setup.samples.size(), setup.cli.c_str(), setup.rounds, kThreads,
                setup.words);
    for (const std::string& name : layouts) {
      const auto it = std::find_if(kLayouts.begin(), kLayouts.end(),
                                   [&](const Layout& l) { return l.name == name; });
      if (it == kLayouts.end()) fail("unknown layout " + name);
      compare_with_cli(rt, baseline.get(), *it, setup);
    }
  }
  if (vulkan) compare_vulkan_with_cpu(rt, vulkan_rounds);
  std::printf("machine load at the end %s", read_file("/proc/loadavg").c_str());
  if (baseline) baseline->shutdown();
  rt.shutdown();
  return 0;
}
