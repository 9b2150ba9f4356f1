// The test PulseAudio daemon (started by pulse_daemon.sh for the whole run)
// and what the tests do with it: lay out its devices, load and unload modules,
// play WAV files into a sink, stop and continue the daemon.
//
// Layout after reset(): the default sink "speakers" (a 48 kHz stereo float
// null sink, description "Speakers"), and the default source "testmic"
// (description "TestMic"): a remap of the monitor of "micfeed", a 44.1 kHz s16
// mono null sink. Playing into "micfeed" is speaking into the microphone;
// playing into "speakers" is the system's sound.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kv::testing {

struct CommandResult {
  int status = -1;  // the exit status, -1 when it did not run or was killed
  std::string out;
};
CommandResult run_command(const std::vector<std::string>& argv);

class PulseServer {
 public:
  // The daemon's folder and whether it answers.
  static std::filesystem::path dir();
  static bool available();
  static pid_t daemon_pid();

  // Unloads every module but the protocol's.
  static void clear();
  // clear(), then the standard layout.
  static void reset();
  // "pactl load-module NAME ARGS..." -> the module's index, -1 on failure.
  static int load_module(const std::string& name, const std::vector<std::string>& args = {});
  static bool unload_module(int index);
  static bool pactl(const std::vector<std::string>& args);
  static int module_index_of(const std::string& arg_fragment);  // -1: none
  // The standard microphone module ("testmic"), for unplug tests.
  static int load_microphone();
};

// paplay of a WAV file into a sink, in the background.
class Playback {
 public:
  Playback(const std::string& sink, const std::filesystem::path& wav);
  ~Playback();  // waits for it to end
  bool wait();  // true when paplay exited 0
 private:
  std::optional<ChildProcess> child_;
};

// An espeak-ng recording of `text` (22050 Hz mono s16) and a 16 kHz float copy
// of it made by sox, both under `dir`.
struct SpokenFile {
  std::filesystem::path wav;
  std::vector<float> samples_16k;
  double duration_s = 0;
};
SpokenFile speak(const std::filesystem::path& dir, const std::string& name,
                 const std::string& voice, const std::string& text);

// Signal comparisons.
struct Span {
  std::size_t first = 0, last = 0;  // first and last sample above the threshold
  bool found = false;
};
Span loud_span(const std::vector<float>& x, float threshold);
// The normalised correlation of `reference` placed at `lag` in `x`.
double correlation_at(const std::vector<float>& x, const std::vector<float>& reference, long lag);
// Where `reference` sits in `x`: the lag of the best match of their 10 ms
// loudness envelopes, refined sample by sample; with its correlation.
std::pair<double, long> locate(const std::vector<float>& x, const std::vector<float>& reference);
// The best correlation over lags within `around` ± `radius`, and its lag.
std::pair<double, long> best_correlation(const std::vector<float>& x,
                                         const std::vector<float>& reference, long around,
                                         long radius);

}  // namespace kv::testing
