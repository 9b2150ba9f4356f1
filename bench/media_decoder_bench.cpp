// Decoding one hour of 44.1 kHz stereo AAC to 16 kHz mono floats: the decoder
// (probe, scan and decoding run, the samples read through the pipe into the
// result) against the ffmpeg CLI doing the same decoding to pipe:1 > /dev/null,
// in the same run, alternating. Goal: at most 1.05x. The decoding run alone
// (the whole minus the probe and the scan, each measured on its own) shows what
// the pipe and the sample assembly cost; the probe and the scan are two more
// starts of ffmpeg and one more pass over the file.
//
//   bench_media_decoder [file.m4a] [rounds]
// Without a file, one hour of a two-tone signal is encoded once into a
// temporary folder (this takes a while) and removed at the end.
//
// Then the peak memory of a decoding: two hours of silence (44.1 kHz stereo,
// the same source) as AAC in an M4A and as FLAC, each decoded to 16 kHz mono
// floats in a fresh process of this program whose VmHWM is read at the end.
// AAC yields a few hundred samples more than the two hours that FLAC yields;
// goal: its peak at most a few MiB over FLAC's (both are about the 439 MiB of
// samples plus the program). A third figure decodes the FLAC with a scan that
// fails (an ffmpeg wrapper in the cache folder), so that the buffer grows from
// nothing the whole way: goal again a few MiB over FLAC. The two files are made once by the ffmpeg
// CLI into a cache folder (KV_BENCH_CACHE, else $XDG_CACHE_HOME or ~/.cache, then
// "kestrovale-bench") and kept there.
//
//   bench_media_decoder --peak [rounds]     the peak memory alone
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "task/media_decoder/ffmpeg.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds (user + system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
double cpu_now() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Appended piece by piece: `"'" + string` trips GCC 12's false -Wrestrict (bug 105329).
std::string quoted(const fs::path& p) {
  std::string q = "'";
  q += p.string();
  q += '\'';
  return q;
}

// ------------------------------------------------------------ peak memory

// A figure of /proc/self/status in kB ("VmHWM:", "VmRSS:"), or -1.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// The child: one decoding, then its own figures on one line.
int peak_child(const fs::path& file) {
  const long start_kb = status_kb("VmHWM:");
  auto audio = kv::decode_media(file, [](std::uint8_t) { return true; });
  if (!audio) {
    std::fprintf(stderr, "decode failed: %s\n", audio.error().debug().c_str());
    return 1;
  }
  std::printf("%ld %ld %zu %zu\n", start_kb, status_kb("VmHWM:"), audio->samples().size(),
              audio->samples().capacity());
  return 0;
}

struct Peak {
  long start_kb = 0;  // the child before decoding
  long peak_kb = 0;
  std::size_t samples = 0, capacity = 0;
};

// `ffmpeg`: the decoder's ffmpeg for the child (KESTROVALE_FFMPEG), none: its own.
std::optional<Peak> measure_peak(const fs::path& self, const fs::path& file,
                                 const std::optional<fs::path>& ffmpeg = std::nullopt) {
  std::string command;
  if (ffmpeg) command = std::string(kv::kFfmpegEnv) + "=" + quoted(*ffmpeg) + " ";
  command += quoted(self) + " --peak-child " + quoted(file);
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (pclose(p) != 0 || !got) return std::nullopt;
  Peak peak;
  std::istringstream in(line);
  if (!(in >> peak.start_kb >> peak.peak_kb >> peak.samples >> peak.capacity)) return std::nullopt;
  return peak;
}

// The cache folder of the generated inputs.
fs::path cache_dir() {
  if (const char* named = std::getenv("KV_BENCH_CACHE"); named && *named) return named;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    return fs::path(xdg) / "kestrovale-bench";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache" / "kestrovale-bench";
}

// `name` in the cache, made by the ffmpeg CLI with `codec` when missing (under
// a temporary name first, so an interrupted run leaves no half file).
std::optional<fs::path> cached_silence(const std::string& name, const std::string& codec) {
  const fs::path dir = cache_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / name;
  if (fs::is_regular_file(file)) return file;
  const fs::path part = dir / (file.stem().string() + ".part" + file.extension().string());
  std::printf("encoding two hours of silence into %s ...\n", file.c_str());
  const auto t = Clock::now();
  if (shell("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "'anullsrc=r=44100:cl=stereo' -t 7200 -c:a " +
            codec + " " + quoted(part)) != 0) {
    std::fprintf(stderr, "could not make %s\n", file.c_str());
    fs::remove(part, ec);
    return std::nullopt;
  }
  fs::rename(part, file, ec);
  if (ec) return std::nullopt;
  std::printf("encoded in %.1f s\n", seconds_since(t));
  return file;
}

int run_peak(int rounds) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  const auto aac = cached_silence("silence-2h-44k-stereo.m4a", "aac");
  const auto flac = cached_silence("silence-2h-44k-stereo.flac", "flac");
  if (!aac || !flac) return 1;
  // Fails the scan (the run that copies the stream) and runs the rest.
  const fs::path no_scan = cache_dir() / "ffmpeg-without-scan";
  {
    std::ofstream out(no_scan, std::ios::trunc);
    out << "#!/bin/sh\ncase \"$*\" in *'-c copy'*) exit 1 ;; esac\nexec " << kv::kSystemFfmpeg
        << " \"$@\"\n";
  }
  fs::permissions(no_scan, fs::perms::owner_all, ec);
  struct Row {
    const char* name;
    fs::path file;
    std::optional<fs::path> ffmpeg;
    std::vector<double> peaks;
  };
  std::vector<Row> rows = {{"FLAC", *flac, std::nullopt, {}},
                           {"AAC", *aac, std::nullopt, {}},
                           {"FLAC, no scan", *flac, no_scan, {}}};
  constexpr double kMiB = 1024.0;  // kB to MiB
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      const auto peak = measure_peak(self, row.file, row.ffmpeg);
      if (!peak) {
        std::fprintf(stderr, "the decoding of %s failed\n", row.file.c_str());
        return 1;
      }
      row.peaks.push_back(peak->peak_kb / kMiB);
      std::printf(
          "round %d: %-13s peak %.1f MiB (%.1f MiB before decoding), %zu samples (%.1f MiB), "
          "capacity %zu (+%zu)\n",
          round + 1, row.name, peak->peak_kb / kMiB, peak->start_kb / kMiB, peak->samples,
          peak->samples * 4 / (kMiB * kMiB), peak->capacity, peak->capacity - peak->samples);
    }
  }
  const double f = median(rows[0].peaks), a = median(rows[1].peaks), n = median(rows[2].peaks);
  std::printf("median peak: FLAC %.1f MiB, AAC %.1f MiB, FLAC without a scan %.1f MiB\n", f, a, n);
  std::printf("AAC over FLAC = %+.1f MiB, ratio %.4f (goal: at most a few MiB over)\n", a - f,
              a / f);
  std::printf(
      "FLAC without a scan over FLAC = %+.1f MiB, ratio %.4f (goal: at most a few MiB over)\n",
      n - f, n / f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak-child") return peak_child(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--peak")
    return run_peak(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
  fs::path file;
  fs::path made_dir;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (argc > 1) {
    file = argv[1];
  } else {
    char tmpl[] = "/tmp/kv_decoder_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    made_dir = tmpl;
    file = made_dir / "hour.m4a";
    std::printf("encoding one hour of 44.1 kHz stereo AAC into %s ...\n", file.c_str());
    const auto t = Clock::now();
    if (shell("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
              "'sine=f=220:r=44100:d=3600' -f lavfi -i 'sine=f=330:r=44100:d=3600' "
              "-filter_complex '[0:a][1:a]amerge=inputs=2[a]' -map '[a]' -c:a aac -b:a 128k '" +
              file.string() + "'") != 0) {
      std::fprintf(stderr, "could not make the input\n");
      return 1;
    }
    std::printf("encoded in %.1f s\n", seconds_since(t));
  }

  const std::string cli = "ffmpeg -hide_banner -nostdin -loglevel error -i '" + file.string() +
                          "' -vn -ac 1 -ar 16000 -f f32le pipe:1 > /dev/null";
  std::vector<double> ours, theirs, probe, scan, ours_cpu, theirs_cpu;
  std::size_t frames = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    double c = cpu_now();
    if (shell(cli) != 0) return 1;
    theirs.push_back(seconds_since(t));
    theirs_cpu.push_back(cpu_now() - c);

    t = Clock::now();
    c = cpu_now();
    auto audio = kv::decode_media(file, [](std::uint8_t) { return true; });
    ours.push_back(seconds_since(t));
    ours_cpu.push_back(cpu_now() - c);
    if (!audio) {
      std::fprintf(stderr, "decode failed: %s\n", audio.error().debug().c_str());
      return 1;
    }
    frames = audio->frames();

    t = Clock::now();
    (void)kv::probe_media_streams(kv::kSystemFfmpeg, file);
    probe.push_back(seconds_since(t));
    t = Clock::now();
    (void)kv::scan_media_duration(kv::kSystemFfmpeg, file);
    scan.push_back(seconds_since(t));
    std::printf("round %d: cli %.3f s (cpu %.3f s), decoder %.3f s (cpu %.3f s)\n", round + 1,
                theirs.back(), theirs_cpu.back(), ours.back(), ours_cpu.back());
  }

  const double m_ours = median(ours), m_theirs = median(theirs);
  std::printf("decoded %zu samples (%.1f s of audio)\n", frames, frames / 16000.0);
  std::printf("median cli (decode to /dev/null)    %.3f s\n", m_theirs);
  std::printf("median decoder (probe+scan+decode)  %.3f s\n", m_ours);
  const double m_probe = median(probe), m_scan = median(scan);
  const double m_run = m_ours - m_probe - m_scan;
  std::printf("  of which probe %.3f s, scan %.3f s, decoding run %.3f s\n", m_probe, m_scan,
              m_run);
  std::printf("ratio decoder / cli = %.4f (goal <= 1.05)\n", m_ours / m_theirs);
  std::printf("ratio decoding run / cli = %.4f (the pipe and our conversion)\n", m_run / m_theirs);
  // On a shared machine the processor time is steadier than the wall clock.
  std::printf("cpu: cli %.3f s, decoder %.3f s, ratio %.4f\n", median(theirs_cpu), median(ours_cpu),
              median(ours_cpu) / median(theirs_cpu));
  if (!made_dir.empty()) {
    std::error_code ec;
    fs::remove_all(made_dir, ec);
  }
  std::printf("\n");
  return run_peak(rounds);
}
