// What the speech-library benchmarks against the reference programs share: the
// 30 s of English speech they run (made once with espeak-ng and sox in the
// benchmark's folder, and its samples as the reference programs read the file,
// 16-bit / 32768), and the small helpers around their runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv::bench {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

inline void run_or_exit(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A reference program, built once by its script (SCRIPT SOURCE DIR), which
// prints the program's path; the benchmark ends when the build fails.
inline std::filesystem::path reference_program(const std::string& name, const std::string& script,
                                               const std::string& source, const std::string& dir) {
  std::printf("building %s (only the first time) ...\n", name.c_str());
  std::fflush(stdout);
  const std::string cmd =
      "bash " + shell_quoted(script) + " " + shell_quoted(source) + " " + shell_quoted(dir);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (!p || ::pclose(p) != 0) {
    std::fprintf(stderr, "%s did not build (see %s.*.log)\n", name.c_str(), dir.c_str());
    std::exit(1);
  }
  return trimmed(out);
}

// Starts a reference program with no input and its output and errors in two
// files; the benchmark ends when it cannot start.
inline pid_t spawn_to_files(const std::vector<std::string>& args, const std::string& out,
                            const std::string& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

// 16 kHz mono 16-bit, 30 s exactly (the speech, then silence).
inline std::filesystem::path speech_clip(const std::filesystem::path& dir) {
  const std::filesystem::path wav = dir / "speech-30s.wav";
  if (std::filesystem::exists(wav)) return wav;
  const std::string text =
      "The quick brown fox jumps over the lazy dog near the river bank, while the children "
      "watch the boats sail slowly past the old stone bridge in the warm afternoon light. "
      "Later that evening the fishermen came home with their nets, told stories about the "
      "storm that had passed over the hills, and shared bread and soup with their "
      "neighbours. In the morning the market opened early and the square filled with the "
      "voices of traders selling apples, cheese, wool and fresh fish from the harbour. "
      "A teacher led her class along the narrow streets, pointing out the clock tower, the "
      "library with its tall windows, and the garden where the first roses of the year had "
      "opened. At noon the bells rang twice and everyone stopped to listen.";
  const std::filesystem::path spoken = dir / "speech-long.wav.part";
  run_or_exit("espeak-ng -v en -w " + shell_quoted(spoken.string()) + " " + shell_quoted(text));
  run_or_exit("sox " + shell_quoted(spoken.string()) + " -r 16000 -c 1 -b 16 -e signed-integer " +
              shell_quoted((dir / "speech-30s.part.wav").string()) + " pad 0 30 trim 0 30");
  std::filesystem::remove(spoken);
  std::filesystem::rename(dir / "speech-30s.part.wav", wav);
  return wav;
}

inline std::vector<float> clip_samples(const std::filesystem::path& wav,
                                       const std::filesystem::path& dir) {
  const std::filesystem::path raw = dir / "speech-30s.s16";
  run_or_exit("sox " + shell_quoted(wav.string()) + " -t raw -e signed-integer -b 16 -c 1 " +
              shell_quoted(raw.string()));
  const std::string bytes = read_file(raw);
  std::filesystem::remove(raw);
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

}  // namespace kv::bench
