/*
 * Controls the test daemon through command-line tools and provides the signal measures that
 * compare captured audio with what was played. Module and device changes go through run_command()
 * to pactl, and a static object points the environment at the daemon before any test runs. speak()
 * produces a WAV file and its reference samples, and Playback plays such a file in a child
 * process. To find a reference in a recording, locate() first compares coarse loudness envelopes,
 * then has best_correlation() try correlation_at() for each lag nearby.
 */
#include "live_recording/pulse_server.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kv::testing {

namespace {
// Every PulseAudio client of this binary talks to the test daemon.
struct PointClientsAtTheTestDaemon {
  PointClientsAtTheTestDaemon() {
    const std::string d = KV_PULSE_TEST_DIR;
    setenv("XDG_RUNTIME_DIR", (d + "/runtime").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + d + "/runtime/pulse/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (d + "/client.conf").c_str(), 1);
    setenv("PULSE_COOKIE", (d + "/cookie").c_str(), 1);
  }
} point_clients;

// "pactl", "paplay", ... by their Debian paths.
std::filesystem::path program(const std::string& name) { return "/usr/bin/" + name; }
}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult r;
  // The first element is read unchecked, so argv must not be empty. The program is taken from
  // /usr/bin and not searched for in PATH.
  auto child = ChildProcess::spawn(program(argv[0]), {argv.begin() + 1, argv.end()},
                                   {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return r;
  auto run = capture_output(*child);
  if (!run) return r;
  r.out = std::move(run->out);
  r.status = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return r;
}

std::filesystem::path PulseServer::dir() { return KV_PULSE_TEST_DIR; }

bool PulseServer::available() { return run_command({"pactl", "info"}).status == 0; }

pid_t PulseServer::daemon_pid() {
  std::ifstream in(dir() / "pid");
  // Stays -1 when the file cannot be opened. Callers must check for a positive value before
  // kill(), where -1 would address every process they may signal.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

bool PulseServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv).status == 0;
}

int PulseServer::load_module(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl", "load-module", name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  if (r.status != 0) return -1;
  // On success pactl prints the new module's index, and atoi() stops at the line break: "23\n"
  // gives 23.
  return std::atoi(r.out.c_str());
}

bool PulseServer::unload_module(int index) {
  return pactl({"unload-module", std::to_string(index)});
}

int PulseServer::module_index_of(const std::string& fragment) {
  auto r = run_command({"pactl", "list", "short", "modules"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each line begins with the index, followed by the module's name and arguments, so atoi() on
    // the whole line yields the index. The first line containing the fragment wins.
    if (line.find(fragment) != std::string::npos) return std::atoi(line.c_str());
  }
  return -1;
}

int PulseServer::load_microphone() {
  int i = load_module("module-remap-source", {"source_name=testmic", "master=micfeed.monitor",
                                              "source_properties=device.description=TestMic"});
  pactl({"set-default-source", "testmic"});
  return i;
}

void PulseServer::clear() {
  auto r = run_command({"pactl", "list", "short", "modules"});
  std::istringstream lines(r.out);
  std::string line;
  std::vector<int> loaded;
  while (std::getline(lines, line)) {
    // pactl itself connects through this module; unloading it would cut off every later command.
    if (line.find("module-native-protocol-unix") != std::string::npos) continue;
    if (!line.empty()) loaded.push_back(std::atoi(line.c_str()));
  }
  // Filters first (they hang on the sinks), then the rest.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) unload_module(*it);
}

void PulseServer::reset() {
  clear();
  load_module("module-null-sink", {"sink_name=speakers", "format=float32le", "rate=48000",
                                   "channels=2", "sink_properties=device.description=Speakers"});
  load_module("module-null-sink", {"sink_name=micfeed", "format=s16le", "rate=44100", "channels=1",
                                   "sink_properties=device.description=MicFeed"});
  // Comes after "micfeed", because the remapped source names that sink's monitor as its master and
  // cannot load without it.
  load_microphone();
  pactl({"set-default-sink", "speakers"});
}

Playback::Playback(const std::string& sink, const std::filesystem::path& wav) {
  auto child = ChildProcess::spawn(program("paplay"), {"-d", sink, wav.string()}, {});
  // If paplay could not be started, child_ stays empty and wait() reports false.
  if (child) child_.emplace(std::move(*child));
}

Playback::~Playback() { wait(); }

bool Playback::wait() {
  if (!child_) return false;
  auto status = child_->wait();
  return status && exit_status_success(*status);
}

SpokenFile speak(const std::filesystem::path& dir, const std::string& name,
                 const std::string& voice, const std::string& text) {
  SpokenFile f;
  f.wav = dir / (name + ".wav");
  auto raw = dir / (name + ".f32");
  run_command({"espeak-ng", "-v", voice, "-w", f.wav.string(), text});
  // Raw output has no header, so the file is nothing but 32-bit floats and can be copied straight
  // into the vector.
  run_command({"sox", f.wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
               "-t", "raw", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete last sample. A file that could not be read gives no samples
  // and a duration of 0.
  f.samples_16k.resize(bytes.size() / sizeof(float));
  std::memcpy(f.samples_16k.data(), bytes.data(), f.samples_16k.size() * sizeof(float));
  f.duration_s = static_cast<double>(f.samples_16k.size()) / 16000.0;
  return f;
}

Span loud_span(const std::vector<float>& x, float threshold) {
  Span s;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Quiet stretches between loud samples belong to the span: 0, 0.5, 0, -0.3, 0 with threshold
    // 0.02 gives first = 1 and last = 3.
    if (std::fabs(x[i]) > threshold) {
      if (!s.found) s.first = i;
      s.last = i;
      s.found = true;
    }
  }
  return s;
}

double correlation_at(const std::vector<float>& x, const std::vector<float>& ref, long lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    long j = lag + static_cast<long>(i);
    // Positions outside x count as silence, while the reference's energy there still enters yy, so
    // an overhang lowers the score. A reference of 1, 1 against an x of just 1 at lag 0 gives 1 /
    // sqrt(1 * 2), about 0.71.
    double a = (j >= 0 && j < static_cast<long>(x.size())) ? x[static_cast<std::size_t>(j)] : 0.0;
    double b = ref[i];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  // Silence on either side would divide by zero; it counts as no match.
  if (xx == 0 || yy == 0) return 0;
  return xy / std::sqrt(xx * yy);
}

std::pair<double, long> best_correlation(const std::vector<float>& x, const std::vector<float>& ref,
                                         long around, long radius) {
  // A correlation is never below -1, so the first lag tried always replaces this start value.
  // Among equal scores the smallest lag is kept.
  std::pair<double, long> best{-2.0, around};
  for (long lag = around - radius; lag <= around + radius; ++lag) {
    double c = correlation_at(x, ref, lag);
    if (c > best.first) best = {c, lag};
  }
  return best;
}

namespace {
std::vector<double> envelope(const std::vector<float>& x, std::size_t frame) {
  // Only whole frames count: 1000 samples with a frame of 160 give 6 values, and the last 40
  // samples are left out.
  std::vector<double> e(x.size() / frame);
  for (std::size_t i = 0; i < e.size(); ++i) {
    double sum = 0;
    for (std::size_t j = 0; j < frame; ++j) sum += std::fabs(x[i * frame + j]);
    e[i] = sum / static_cast<double>(frame);
  }
  double mean = 0;
  for (double v : e) mean += v;
  if (!e.empty()) mean /= static_cast<double>(e.size());
  // Loudness is never negative, so without removing the mean any overlap would raise the score.
  // Centred values reward loud meeting loud and quiet meeting quiet.
  for (double& v : e) v -= mean;
  return e;
}
}  // namespace

std::pair<double, long> locate(const std::vector<float>& x, const std::vector<float>& ref) {
  constexpr std::size_t kFrame = 160;
  const auto ex = envelope(x, kFrame);
  const auto er = envelope(ref, kFrame);
  long best_lag = 0;
  double best = -1e300;
  // Runs from the reference lying wholly before x to only its first frame overlapping the end, so
  // a recording that cuts off either end can still be matched.
  for (long lag = -static_cast<long>(er.size()); lag < static_cast<long>(ex.size()); ++lag) {
    double c = 0;
    for (std::size_t i = 0; i < er.size(); ++i) {
      long j = lag + static_cast<long>(i);
      if (j >= 0 && j < static_cast<long>(ex.size())) c += ex[static_cast<std::size_t>(j)] * er[i];
    }
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  // Turns frames back into samples and searches three frames to each side: a best lag of 25 frames
  // becomes 4000, and lags 3520 to 4480 are tried. Trying every sample lag over the whole
  // recording would cost far more.
  return best_correlation(x, ref, best_lag * static_cast<long>(kFrame), 3 * kFrame);
}

}  // namespace kv::testing
