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
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
